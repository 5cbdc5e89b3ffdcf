#!/usr/bin/env bash
# Installs the packages the bridge needs and builds it; the program lands at build/vellicor.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vellicor
