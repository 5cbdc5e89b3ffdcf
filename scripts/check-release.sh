#!/usr/bin/env bash
# Checks vellicor on another Debian release as a new user of that release meets it: makes a
# minimal root of the release with mmdebstrap (from Debian's packages), copies this tree into it,
# and there runs the README's two commands (the first with --check), which install that release's
# packages, build and run every test but the browser and slow ones, and then the package check
# (lintian, install, both programs, removal). Compiler warnings are errors. The root is removed
# afterwards.
# Changes the system only inside that root: run it as root, on Debian.
#   bash scripts/check-release.sh [SUITE]   SUITE: trixie (Debian 13, the default) or bookworm
#   RELEASE_ROOT  make the root in this folder and keep it; a root already there is used again
set -euo pipefail
cd "$(dirname "$0")/.."

suite="${1:-trixie}"
case "$suite" in
  bookworm | trixie) ;;
  *)
    echo "usage: $0 [bookworm|trixie]" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "$0 makes a root of its own and mounts into it: run it as root" >&2
  exit 1
fi
bash scripts/setup.sh release

keep="${RELEASE_ROOT:-}"
root="${keep:-$(mktemp -d "${TMPDIR:-/var/tmp}/vellicor-$suite.XXXXXX")}"
mounts=()
cleanup() {
  local m i
  # Innermost first; a mount that will not go keeps its root, which is then left in place.
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m="${mounts[$i]}"
    umount -R "$m" 2>/dev/null || umount -R -l "$m" 2>/dev/null || true
  done
  if [ -z "$keep" ]; then
    for m in "${mounts[@]}"; do
      if mountpoint -q "$m"; then
        echo "$m is still mounted: $root is left in place" >&2
        return
      fi
    done
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT

started=$SECONDS
if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "== $suite: a minimal root in $root"
  mmdebstrap --variant=minbase --quiet "$suite" "$root"
fi
# The network is reached as from this machine: its name servers, and the certificate authorities
# it trusts (a proxy between it and the package registries may be one of them).
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/usr/local/share/ca-certificates"
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  cp /etc/ssl/certs/ca-certificates.crt "$root/usr/local/share/ca-certificates/host.crt"
fi

# The tree as it is here, without build folders or installed npm packages.
rm -rf "$root/src"
mkdir -p "$root/src"
tar --exclude-vcs --exclude='./build' --exclude='./build-*' --exclude=./web/node_modules -cf - . |
  tar -xf - -C "$root/src"

# What the tests need of the system: processes, devices and pseudo-terminals.
mount -t proc proc "$root/proc"
mounts+=("$root/proc")
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mounts+=("$root/dev")
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mounts+=("$root/sys")

chroot "$root" /usr/bin/env -u TMUX HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
  VELLICOR_WERROR=ON VELLICOR_BROWSER=OFF VELLICOR_SLOW=OFF /bin/bash -euo pipefail -c '
    cd /src
    . /etc/os-release
    echo "== $PRETTY_NAME: bash scripts/run.sh --check"
    bash scripts/run.sh --check
    build/vellicor -version
    build/vellicor-relay -version
    echo "== $PRETTY_NAME: bash scripts/test.sh (no browser or slow tests)"
    bash scripts/test.sh
    echo "== $PRETTY_NAME: package"
    BUILD_DIR=build bash scripts/check-package.sh
  '
echo "== $suite: passed in $((SECONDS - started)) s"
