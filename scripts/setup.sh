#!/usr/bin/env bash
# Installs the Debian packages one kind of work needs, and the web terminal's npm packages
# (web/node_modules, which the relay's build embeds from) with `npm ci`:
#   bash scripts/setup.sh build     to build the programs
#   bash scripts/setup.sh [test]    to build and run every test, benchmark and fuzz target
#   bash scripts/setup.sh package   to build and check the Debian package
#   bash scripts/setup.sh release   to check another Debian release (scripts/check-release.sh)
# Debian 12 and Debian 13 (scripts/debian-release.sh): the same kinds of work on each, with that
# release's package names. Idempotent: does nothing when everything is already there (npm ci runs
# again only when web/package-lock.json changed since it last ran).
set -euo pipefail
. "$(dirname "$0")/debian-release.sh"

BUILD=(
  build-essential cmake ninja-build "$GXX" pkg-config
  "libboost$BOOST_VERSION-dev" "libboost-json$BOOST_VERSION-dev" "libboost-url$BOOST_VERSION-dev"
  libssl-dev openssl ca-certificates libsqlite3-dev libpq-dev libqrencode-dev libhiredis-dev
  tmux ncurses-bin ncurses-base
)
TEST=(
  libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev
  tinyproxy microsocks procps
  postgresql redis-server haproxy
  "clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev"
)
# The browser tests' browser; VELLICOR_BROWSER=OFF leaves it out with those tests.
if [ "${VELLICOR_BROWSER:-ON}" != OFF ]; then TEST+=(chromium); fi
# The bridge's system calls and profile while it streams (scripts/bench-syscalls.sh).
TEST+=(strace linux-perf)
# systemd for systemd-analyze, which checks the relay's unit; adduser for its system user; curl
# asks the installed relay for /healthz.
PACKAGE=(scdoc lintian dpkg-dev file man-db systemd adduser curl)
# mmdebstrap makes the other release's root; mount and chroot come with every system.
RELEASE=(mmdebstrap)

kind="${1:-test}"
case "$kind" in
  build) PACKAGES=("${BUILD[@]}") ;;
  test) PACKAGES=("${BUILD[@]}" "${TEST[@]}") ;;
  package) PACKAGES=("${BUILD[@]}" "${PACKAGE[@]}") ;;
  release) PACKAGES=("${RELEASE[@]}") ;;
  *)
    echo "usage: $0 [build|test|package|release]" >&2
    exit 2
    ;;
esac

# Node.js and npm come from Debian where the machine has none of its own.
if [ "$kind" != release ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  PACKAGES+=(nodejs npm)
fi

# The relay embeds the page and xterm.js from web/node_modules; the browser tests drive Chromium
# with playwright-core from there too. A copy of the lock file that npm ci installed marks it done.
web_packages() {
  local web stamp
  [ "$kind" != release ] || return 0
  web="$(cd "$(dirname "$0")/../web" && pwd)"
  stamp="$web/node_modules/.installed-lock.json"
  if [ -f "$stamp" ] && cmp -s "$web/package-lock.json" "$stamp"; then return 0; fi
  echo "Installing the web terminal's npm packages (npm ci in web/)"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$web/package-lock.json" "$stamp"
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  web_packages
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
APT=(apt-get -o DPkg::Lock::Timeout=300 -y -q)
echo "Installing: ${missing[*]}"
# A fresh machine may have no package lists yet; refresh them once when an install fails.
if ! $SUDO "${APT[@]}" install --no-install-recommends "${missing[@]}"; then
  $SUDO "${APT[@]}" update
  $SUDO "${APT[@]}" install --no-install-recommends "${missing[@]}"
fi
web_packages
