#!/usr/bin/env bash
# Builds the programs and starts the agent on its default server URL ("TCP:",
# port 1534). Extra arguments are passed to the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_TESTS=OFF -DVYR_BENCH=OFF >/dev/null
cmake --build "$build"
exec "$build/main/agent" -s TCP: "$@"
