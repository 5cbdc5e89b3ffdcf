#!/usr/bin/env bash
# Builds the relay, the bridge and the relay benchmark in Release mode and runs the benchmark:
# idle fake bridges, streaming to signed-in pages, the real bridge's CPU and keystroke echo, all
# on loopback.
#   BUILD_DIR  build folder (default: build-bench at the top of the repository)
#   Arguments are passed to the benchmark, e.g. --bridges=1000 --idle-seconds=5 for a quick run;
#   --help lists them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"

bash "$ROOT/scripts/setup.sh"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_BENCH=ON
ninja -C "$BUILD_DIR" vellicor vellicor-relay bench_stream bench_relay

# The benchmark finds the programs it runs in the build folder by itself.
exec "$BUILD_DIR/bench/relay/bench_relay" "$@"
