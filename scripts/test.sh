#!/usr/bin/env bash
# Installs every package the tests need, builds the bridge and its tests, and runs them all.
#   BUILD_DIR          build folder (default: build)
#   VELLICOR_SANITIZE  "" (none), "address" (ASan + UBSan) or "thread"
#   VELLICOR_WERROR    ON to treat compiler warnings as errors (CI's sanitizer runs do)
#   VELLICOR_BROWSER   OFF to leave out the browser tests, and Chromium with them
#   VELLICOR_SLOW      OFF to leave out the slow fault test and the tests of several relay nodes
#                      (RelayKilled.*, Cluster.*), which a second plain build need not repeat
# The build type is whatever the build folder already has (Release after scripts/build.sh), or
# RelWithDebInfo in a new folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="${BUILD_DIR:-build}"
sanitize="${VELLICOR_SANITIZE:-}"
bench=ON
if [ -n "$sanitize" ]; then bench=OFF; fi

cmake -S . -B "$build" -G Ninja -DVELLICOR_SANITIZE="$sanitize" -DVELLICOR_TESTS=ON \
  -DVELLICOR_BENCH="$bench" \
  -DVELLICOR_WERROR="${VELLICOR_WERROR:-OFF}"
cmake --build "$build"
run=()
# ThreadSanitizer needs the narrower address-space layout randomisation of older kernels; with
# it switched off for the test processes the sanitizer runs on any kernel.
if [ "$sanitize" = thread ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
# The slow fault test (the relay killed twenty times, with the real 5-second pauses: about two
# minutes) runs in the plain build only: the sanitizers add nothing to waiting, and the same
# paths run under them in the faster tests. Chosen by name: gtest_discover_tests keeps only the
# first of several labels. The browser tests (WebTerminal.*) run in the plain build only too:
# they drive the relay and the bridge from Chromium, where the sanitizers find nothing the other
# tests do not. So do the tests of several relay nodes (Cluster.*), which start PostgreSQL, Redis
# and HAProxy beside three relays and spend their time waiting for nodes to die and return.
left_out=()
if [ -n "$sanitize" ]; then
  left_out=(RelayKilled WebTerminal Cluster)
else
  if [ "${VELLICOR_BROWSER:-ON}" = OFF ]; then left_out+=(WebTerminal); fi
  if [ "${VELLICOR_SLOW:-ON}" = OFF ]; then left_out+=(RelayKilled Cluster); fi
fi
skip=()
if [ ${#left_out[@]} -gt 0 ]; then
  skip=(-E "^($(IFS='|'; echo "${left_out[*]}"))\\.")
fi
"${run[@]}" ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)" "${skip[@]}"
