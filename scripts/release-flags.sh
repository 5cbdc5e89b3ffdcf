# Sourced by scripts/build.sh and scripts/package.sh: the compiler and linker flags of a Release
# build, Debian's hardening flags (fortified C library calls, a strong stack protector, relocations
# bound at start and made read-only). They are taken when a build folder is first configured.
# Line tables (-g1) stand in for full debug information: enough for a backtrace, a third less
# build time, and the package strips them anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS | sed 's/\(^\| \)-g\( \|$\)/\1-g1\2/')"
CXXFLAGS="$CXXFLAGS $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
