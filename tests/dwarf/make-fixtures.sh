#!/bin/sh
# Builds the programs the DWARF reader tests read into OUT: one C program in
# every DWARF version and format the readers take, a C++ program with and
# without type units, a program whose .debug_info passes 0x40000 bytes, and
# the forms the readers refuse (DWARF 5, split DWARF, compressed sections).
#   make-fixtures.sh ELF_FIXTURE_SOURCES DWARF_FIXTURE_SOURCES OUT
set -eu
elf_src=$1
src=$2
out=$3
cc=${CC:-gcc}
cxx=${CXX:-g++}
base="-O0 -fno-omit-frame-pointer"
rm -rf "$out"
mkdir -p "$out"
cd "$out"

$cc $base -gdwarf-2 -o prog_v2 "$elf_src/prog.c"
$cc $base -gdwarf-3 -o prog_v3 "$elf_src/prog.c"
$cc $base -gdwarf-4 -o prog_v4 "$elf_src/prog.c"
$cc $base -gdwarf-4 -gdwarf64 -o prog_v4_64 "$elf_src/prog.c"
$cc $base -gdwarf-4 -c -o prog_v4.o "$elf_src/prog.c"
$cxx $base -gdwarf-4 -o types "$src/types.cc"
$cxx $base -gdwarf-4 -fdebug-types-section -o types_tu "$src/types.cc"
$cxx $base -gdwarf-4 -fno-eliminate-unused-debug-types -o big "$src/big.cc"
$cxx $base -gdwarf-4 -gpubnames -o points "$src/points_a.cc" "$src/points_b.cc"
# Variables read at a stop, unoptimised (also with the location-list frame
# bases of DWARF 2) and optimised.
$cc $base -gdwarf-4 -o expr_O0 "$src/expr_prog.c"
$cc $base -gdwarf-2 -o expr_O0_v2 "$src/expr_prog.c"
$cc -O2 -gdwarf-4 -o expr_O2 "$src/expr_prog.c"
$cc -O2 -gdwarf-4 -o expr_param "$src/expr_param.c"

# What the readers refuse, unit by unit or section by section.
$cc $base -gdwarf-5 -o prog_v5 "$elf_src/prog.c"
$cc $base -gdwarf-4 -gsplit-dwarf -o prog_split "$elf_src/prog.c"
$cc $base -gdwarf-4 -gz -o prog_gz "$elf_src/prog.c"
# One program with a DWARF 5 unit between two DWARF 4 ones.
$cc $base -gdwarf-4 -c -o mix_a.o "$elf_src/prog.c"
$cc $base -gdwarf-5 -c -o mix_b.o "$src/unit_b.c"
$cc $base -gdwarf-4 -c -o mix_c.o "$src/unit_c.c"
$cc -o mixed mix_a.o mix_b.o mix_c.o
# Call frame information: .eh_frame, .debug_frame alone, and a .plt without
# the linker's unwind entries.
$cc -O2 -gdwarf-4 -o frames_eh "$src/frames.c"
$cc -O2 -gdwarf-4 -fno-asynchronous-unwind-tables -fno-unwind-tables -o frames_debug "$src/frames.c"
$cc -O2 -fcf-protection=none -no-pie -Wl,--no-ld-generated-unwind-info -Wl,-z,lazy -o frames_plt "$src/frames.c"
touch stamp
