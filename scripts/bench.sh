#!/usr/bin/env bash
# Builds the bridge, the relay and their benchmarks in Release mode and runs the stream benchmark
# suite, then the idle cost of the bridge's session watch (scripts/bench-relay.sh runs the
# relay's).
#   BUILD_DIR  build folder (default: build-bench at the top of the repository)
#   Arguments are passed to the suite, e.g. --mib=4 --keys=200 --idle-seconds=5 for a quick run;
#   --help lists them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"

bash "$ROOT/scripts/setup.sh"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_BENCH=ON
ninja -C "$BUILD_DIR" vellicor vellicor-relay bench_encode bench_stream bench_relay

# The benchmark finds the programs it measures in the build folder by itself.
"$BUILD_DIR/bench/stream/bench_stream" "$@"

# The idle cost of the bridge's session watch with 100 sessions over 30 s.
bash "$ROOT/bench/session_watch.sh" "$BUILD_DIR" 30 100
