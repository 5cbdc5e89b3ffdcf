#!/usr/bin/env bash
# Builds the Debian package, vellicor_<version>_amd64.deb, in the build folder: Release, with
# Debian's hardening flags, stripped, its library dependencies computed by dpkg-shlibdeps. It is
# the package for the Debian release this runs on, whose number its version carries
# (0.5.1+deb12u1, 0.5.1+deb13u1).
#   BUILD_DIR  build folder (default: build-package); the package's path is printed last. The
#              folder scripts/build.sh made (build) is reused as it is: its programs are already
#              built with the same flags.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh package

build="${BUILD_DIR:-build-package}"
. scripts/release-flags.sh

cache="$build/CMakeCache.txt"
if [ -f "$cache" ]; then
  # Compiler flags are fixed when a folder is first configured: a folder made otherwise (a
  # developer's debug build, say) cannot become the package's.
  if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$cache" ||
    ! grep -q '^CMAKE_CXX_FLAGS:STRING=.*-fstack-protector-strong' "$cache"; then
    echo "$build was not configured as a hardened Release build; use another BUILD_DIR" >&2
    exit 1
  fi
  # Configured again, as it is, so that the tools the package needs and setup.sh has only just
  # installed (scdoc, for the manual pages) are found: CMake looks again for what it did not find.
  cmake -S . -B "$build" >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_TESTS=OFF \
    -DVELLICOR_BENCH=OFF -DVELLICOR_WERROR="${VELLICOR_WERROR:-OFF}" >/dev/null
fi
# The build's and CPack's output go to standard error, so that standard output holds only the
# package's path and a caller that keeps it still shows why a build failed.
cmake --build "$build" >&2
(cd "$build" && cpack -G DEB >&2)
version="$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
deb="$build/vellicor_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }
echo "$deb"
