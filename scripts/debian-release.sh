# Sourced by the scripts that install packages, fuzz or make the package: what differs between the
# Debian releases vellicor builds on, read from /etc/os-release.
#   DEBIAN_VERSION  12 or 13
#   BOOST_VERSION   the Boost whose versioned -dev packages are installed (Debian 12's unversioned
#                   ones are Boost 1.74, too old, and conflict with them)
#   GXX             the release's C++ compiler package
#   CLANG_VERSION   the clang that builds the fuzz targets
# Anything else stops here with one line naming the releases that are supported.
# shellcheck disable=SC1091
. /etc/os-release
DEBIAN_VERSION=""
[ "${ID:-}" = debian ] && DEBIAN_VERSION="${VERSION_ID:-}"
case "$DEBIAN_VERSION" in
  12) BOOST_VERSION=1.81 GXX=g++-12 CLANG_VERSION=14 ;;
  13) BOOST_VERSION=1.83 GXX=g++-14 CLANG_VERSION=19 ;;
  *)
    echo "vellicor builds on Debian 12 (bookworm) and Debian 13 (trixie), not on ${PRETTY_NAME:-this system}" >&2
    return 1 2>/dev/null || exit 1
    ;;
esac
export DEBIAN_VERSION BOOST_VERSION GXX CLANG_VERSION
