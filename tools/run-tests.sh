#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the whole test suite inside a private network namespace that has only the
# loopback interface up, so no datagram or connection of the suite leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
# The rules of the tree that the build does not check (layers, reply writer, named codes, format).
tools/check-tree.sh
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYR_SANITIZE=ON >/dev/null
cmake --build "$build"
userns=""
[ "$(id -u)" = 0 ] || userns="--map-root-user"
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
jobs=$(nproc)
exec unshare $userns --net --mount -- sh -c '
  ip link set lo up || exit 1
  # Bounded fuzzing of the readers that take bytes from peers.
  if [ -f tests/fuzz/run-fuzz.sh ]; then bash tests/fuzz/run-fuzz.sh || exit 1; fi
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$2"
' run-tests "$build" "$jobs"
