#!/usr/bin/env bash
# Installs what the soak needs, builds the bridge and the soak program (Release), and runs the
# soak: 50 attached sessions printing for SOAK_MINUTES minutes (default 5). Exit status 0 on PASS.
#   BUILD_DIR     build folder (default: build-soak)
#   SOAK_MINUTES  length of the run after the sessions are streaming (default 5)
# Further arguments go to the soak program (e.g. --sessions 20 --interval 5; see --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="${BUILD_DIR:-build-soak}"
minutes="${SOAK_MINUTES:-5}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_BENCH=OFF >/dev/null
cmake --build "$build" --target vellicor soak

# The soak's tmux server and the bridge get a private TMUX_TMPDIR; a surrounding tmux must not
# leak in.
unset TMUX
exec "$build/tests/soak/soak" --minutes "$minutes" "$@"
