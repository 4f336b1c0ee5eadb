#!/usr/bin/env bash
# Builds the JSON, Base64, message-protocol, DWARF reader, location-expression and expression-evaluator fuzz targets with clang (libFuzzer, ASan, UBSan)
# into build/fuzz and runs each for a bounded time on a copy of its seed
# corpus. Any crash, sanitizer report, leak or timeout fails the script.
# FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build/fuzz
seconds=${FUZZ_SECONDS:-30}
cxx=${FUZZ_CXX:-clang++-14}
ar=${FUZZ_AR:-llvm-ar-14}
command -v "$ar" >/dev/null || ar=ar

# The client flavour: its assertions are findings too.
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=all -DVYR_CLIENT=1 -I"$root")
sanitizers=address,undefined
# The modules the readers reach; the archive lets the linker take only what is used.
sources=(framework/streams.cpp framework/base64.cpp framework/json.cpp framework/json_write.cpp framework/errors_json.cpp
         framework/errors.cpp framework/trap.cpp framework/myalloc.cpp framework/mdep.cpp
         framework/events.cpp framework/trace.cpp
         framework/protocol.cpp framework/channel.cpp framework/peer.cpp framework/outputbuf.cpp
         framework/inputbuf.cpp
         services/elf/elf.cpp services/elf/elf_cache.cpp services/elf/elf_debuginfo.cpp
         services/elf/elf_symbol_names.cpp services/elf/elf_symbols.cpp services/elf/elf_reloc.cpp
         services/dwarf/dwarf_io.cpp services/dwarf/dwarf_cache.cpp services/dwarf/dwarf_deferred.cpp
         services/dwarf/dwarf_object_block.cpp services/dwarf/dwarf_loader.cpp
         services/dwarf/dwarf_expr.cpp
         services/expressions/expression_values.cpp services/expressions/expression_lexer.cpp
         services/expressions/expression_grammar.cpp services/expressions/expression_unary.cpp
         services/expressions/expression_types.cpp services/expressions/expression_identifiers.cpp
         tests/fuzz/fuzz_noinfo.cpp)

mkdir -p "$out/obj"
objs=()
for src in "${sources[@]}"; do
  obj=$out/obj/$(basename "${src%.cpp}").o
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,$sanitizers -c "$src" -o "$obj"
  objs+=("$obj")
done
rm -f "$out/libvyr_fuzz.a"
"$ar" rcs "$out/libvyr_fuzz.a" "${objs[@]}"

status=0
for target in json base64 protocol framing dwarf loc_expr expr; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,$sanitizers "tests/fuzz/${target}_fuzz.cpp" "$out/libvyr_fuzz.a" \
    -lpthread -o "$out/${target}_fuzz"
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$corpus"/
  t=$seconds
  # The expression machine is small: its bounded run is shorter.
  [ "$target" = loc_expr ] && t=${FUZZ_SECONDS:-20}
  echo "== fuzzing $target for ${t}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
      "$out/${target}_fuzz" -max_total_time="$t" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/${target}-" "$corpus" 2>"$out/${target}.log"; then
    echo "FINDING in $target: see $out/${target}.log and the artifact $out/${target}-*" >&2
    tail -40 "$out/${target}.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$out/${target}.log" || true
  fi
  rm -rf "$corpus"
done
exit $status
