#!/usr/bin/env bash
# Installs every Debian package the bridge, its tests and its benchmarks need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build g++-12 pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux tinyproxy microsocks procps
  clang-14 libclang-rt-14-dev
)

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
