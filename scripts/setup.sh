#!/usr/bin/env bash
# Installs the Debian packages one kind of work needs:
#   bash scripts/setup.sh build     to build the programs
#   bash scripts/setup.sh [test]    to build and run every test, benchmark and fuzz target
#   bash scripts/setup.sh package   to build and check the Debian package
# Idempotent: does nothing when everything is already there.
set -euo pipefail

BUILD=(
  build-essential cmake ninja-build g++-12 pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates libsqlite3-dev
  tmux
)
TEST=(
  libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev
  tinyproxy microsocks procps
  clang-14 libclang-rt-14-dev
)
# systemd for systemd-analyze, which checks the relay's unit; adduser for its system user; curl
# asks the installed relay for /healthz.
PACKAGE=(scdoc lintian dpkg-dev file man-db systemd adduser curl)

case "${1:-test}" in
  build) PACKAGES=("${BUILD[@]}") ;;
  test) PACKAGES=("${BUILD[@]}" "${TEST[@]}") ;;
  package) PACKAGES=("${BUILD[@]}" "${PACKAGE[@]}") ;;
  *)
    echo "usage: $0 [build|test|package]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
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
