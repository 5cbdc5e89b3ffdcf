#!/usr/bin/env bash
# Installs every package the tests need, builds the bridge and its tests, and runs them all.
#   BUILD_DIR          build folder (default: build)
#   VELLICOR_SANITIZE  "" (none), "address" (ASan + UBSan) or "thread"
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="${BUILD_DIR:-build}"
sanitize="${VELLICOR_SANITIZE:-}"
bench=ON
if [ -n "$sanitize" ]; then bench=OFF; fi

cmake -S . -B "$build" -G Ninja -DVELLICOR_SANITIZE="$sanitize" -DVELLICOR_BENCH="$bench"
cmake --build "$build"
run=()
# ThreadSanitizer needs the narrower address-space layout randomisation of older kernels; with
# it switched off for the test processes the sanitizer runs on any kernel.
if [ "$sanitize" = thread ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)"
