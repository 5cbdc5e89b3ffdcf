#!/usr/bin/env bash
# Builds the relay, the bridge and the cluster benchmark in Release mode and runs the benchmark:
# three relay nodes sharing one store and a redis-server, all on loopback: keystroke echo and one
# stream across two nodes beside one node, 30,000 idle fake bridges over the three nodes, and the
# time until every terminal is back after a node holding 3,000 bridges is killed.
#   BUILD_DIR  build folder (default: build-bench at the top of the repository)
#   Arguments are passed to the benchmark, e.g. --parts=echo,stream or --retry-seconds=1;
#   --help lists them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"

bash "$ROOT/scripts/setup.sh"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_BENCH=ON
ninja -C "$BUILD_DIR" vellicor vellicor-relay bench_cluster

# The benchmark finds the programs it runs in the build folder by itself.
exec "$BUILD_DIR/bench/cluster/bench_cluster" "$@"
