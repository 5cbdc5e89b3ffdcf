#!/usr/bin/env bash
# Installs the packages the programs need and builds them: build/vellicor and build/vellicor-relay,
# Release, with Debian's hardening flags (the same build scripts/package.sh makes into a package).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build

build="${BUILD_DIR:-build}"
. scripts/release-flags.sh
# Warnings stay warnings here unless VELLICOR_WERROR=ON asks otherwise: a compiler that warns
# where ours does not must not stop anyone from building.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_TESTS=OFF \
  -DVELLICOR_BENCH=OFF -DVELLICOR_WERROR="${VELLICOR_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target vellicor vellicor-relay
