#!/usr/bin/env bash
# Checks the built Debian package as a user would meet it: lintian finds no error, it installs
# with dpkg, the installed program runs and its manual page is found, and it removes cleanly.
# Changes the system: run it as root on a machine where vellicor is not otherwise installed.
#   BUILD_DIR  where scripts/package.sh built it (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

deb="$(BUILD_DIR="${BUILD_DIR:-build-package}" bash scripts/package.sh | tail -n 1)"
echo "== lintian $deb"
# Errors fail the check; warnings and notes are shown.
lintian --fail-on error --tag-display-limit 0 "$deb"

echo "== dpkg -i"
dpkg -i "$deb"
trap 'dpkg -r vellicor >/dev/null 2>&1 || true' EXIT
/usr/bin/vellicor -version
man -w vellicor
[ -f /usr/share/doc/vellicor/copyright ]
dpkg -r vellicor
trap - EXIT
if command -v vellicor >/dev/null || [ -e /usr/bin/vellicor ]; then
  echo "vellicor is still installed after dpkg -r" >&2
  exit 1
fi
echo "package: 1 passed, 0 failed"
