#!/bin/sh
# Builds the programs the ELF cache tests read into OUT: plain, PIE and
# static builds, stripped programs with separate debug files found by debug
# link and by build ID, and programs sharing a DWZ file.
#   make-fixtures.sh SOURCE_DIR OUT
set -eu
src=$1
out=$2
cc=${CC:-gcc}
cflags="-gdwarf-4 -O0 -fno-omit-frame-pointer"
rm -rf "$out"
mkdir -p "$out"
cd "$out"

$cc $cflags -no-pie -o prog_nopie "$src/prog.c"
$cc $cflags -fPIE -pie -o prog_pie "$src/prog.c"
$cc $cflags -static -o prog_static "$src/prog.c"
$cc $cflags -c -o prog.o "$src/prog.c"
$cc $cflags -fPIC -shared -o libprog.so "$src/prog.c"

# Separate debug file named by a debug link.
objcopy --only-keep-debug prog_pie app.dbg
objcopy --strip-debug prog_pie app
objcopy --add-gnu-debuglink=app.dbg app

# A debug link equal to the program's own base name.
mkdir -p same
objcopy --only-keep-debug prog_pie same/app_same
objcopy --strip-debug prog_pie app_same
objcopy --add-gnu-debuglink=same/app_same app_same

# Separate debug file found by build ID in a tree laid out like /usr/lib/debug.
objcopy --strip-debug --remove-section=.gnu_debuglink prog_nopie app_bid
id=$(readelf -n app_bid | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
[ -n "$id" ] || { echo "no build ID in app_bid" >&2; exit 1; }
mkdir -p "debugroot/.build-id/$(echo "$id" | cut -c1-2)"
objcopy --only-keep-debug prog_nopie "debugroot/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
echo "$id" > app_bid.build-id

# Two programs whose common debug information dwz moves into one file: one
# pair links it by a relative name, the other by a system path.
mkdir -p dwz/bin dwz/.dwz dwz/sys
$cc $cflags -o dwz/bin/dwz_a "$src/dwz_a.c"
$cc $cflags -o dwz/bin/dwz_b "$src/dwz_b.c"
cp dwz/bin/dwz_a dwz/sys/dwz_c
cp dwz/bin/dwz_b dwz/sys/dwz_d
(cd dwz/bin && dwz -m ../.dwz/shared.debug -M ../.dwz/shared.debug dwz_a dwz_b)
mkdir -p debugroot/.dwz
(cd dwz/sys && dwz -m ../../debugroot/.dwz/shared.debug -M /usr/lib/debug/.dwz/shared.debug dwz_c dwz_d)

# Live programs of the address-mapping tests: PIE and fixed-address builds
# sharing one library, and a fully stripped PIE with a debug link.
$cc $cflags -fPIC -shared -o libaddr.so "$src/addr_lib.c"
$cc $cflags -fPIE -pie -o addr_pie "$src/addr_main.c" -L. -laddr -Wl,-rpath,'$ORIGIN'
$cc $cflags -no-pie -o addr_nopie "$src/addr_main.c" -L. -laddr -Wl,-rpath,'$ORIGIN'
objcopy --only-keep-debug addr_pie addr_stripped.dbg
objcopy --strip-all addr_pie addr_stripped
objcopy --add-gnu-debuglink=addr_stripped.dbg addr_stripped

# Live programs of the loader-data tests: the debug structure's address as
# a fixed-address, PIE and static program sees it, and threads using a
# library's thread-local variable, the library linked at start or opened.
$cc $cflags -fPIC -no-pie -o loader_nopie "$src/loader_rdebug.c"
$cc $cflags -fPIC -pie -o loader_pie "$src/loader_rdebug.c"
$cc $cflags -static -o loader_static "$src/loader_rdebug.c"
$cc $cflags -static-pie -o loader_static_pie "$src/loader_rdebug.c"
objcopy --redefine-sym _r_debug=_r_debug@@GLIBC_2.2.5 loader_static loader_static_versioned
objcopy --redefine-sym _r_debug=_r_debugger loader_static loader_static_longer
$cc $cflags -fPIC -shared -o libloader_tls.so "$src/loader_tls_lib.c"
$cc $cflags -fPIC -shared -o libloader_dl.so "$src/loader_dl_lib.c"
# Distinct files, so distinct TLS modules: more than a thread's first DTV holds.
mkdir -p loader_dl
for i in $(seq 1 20); do cp libloader_dl.so "loader_dl/lib$i.so"; done
$cc $cflags -fPIE -pie -pthread -o loader_tls "$src/loader_tls.c" -L. -lloader_tls -ldl -Wl,-rpath,'$ORIGIN'

touch stamp
