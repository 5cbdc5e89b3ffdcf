#!/usr/bin/env bash
# Builds the relay and the bridge in Release mode and measures the web terminal's keystroke
# latency in Chromium: 100 keys from the page through the relay, the bridge and tmux and back,
# p50 and p99 (bench/web/latency.mjs), all on loopback.
#   BUILD_DIR                    build folder (default: build-bench at the top of the repository)
#   RELAY_BINARY, BRIDGE_BINARY  programs to measure instead of building them
#   Arguments go to the benchmark, e.g. --keys=200.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"

bash "$ROOT/scripts/setup.sh"

if [ -z "${RELAY_BINARY:-}" ] || [ -z "${BRIDGE_BINARY:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_BENCH=ON
  ninja -C "$BUILD_DIR" vellicor vellicor-relay
  export RELAY_BINARY="$BUILD_DIR/vellicor-relay" BRIDGE_BINARY="$BUILD_DIR/vellicor"
fi
exec node "$ROOT/bench/web/latency.mjs" "$@"
