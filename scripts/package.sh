#!/bin/bash
# Builds the release packages of both programs from this tree:
#   build/packages/kestrow_<version>_<arch>.deb      (Linux, Debian and derivatives)
#   build/packages/kestrow-<version>-win64.zip       (Windows, 64-bit)
# each with a .sha256 beside it. Installs what is missing first (Debian,
# as root or with sudo). Usage: scripts/package.sh [OUTDIR]
#
# The builds are Release builds of their own (build/package/linux and
# build/package/windows), apart from the test builds of scripts/build.sh;
# the Linux one takes Debian's hardening flags from dpkg-buildflags.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/packages}
jobs=$(nproc)
work="$root/build/package"
mkdir -p "$work" "$out"
out=$(cd "$out" && pwd)

"$root/scripts/install-deps.sh"

# logged NAME COMMAND...: runs COMMAND with its output in $work/NAME.log,
# which is shown when it fails.
logged() {
  local log="$work/$1.log"
  shift
  "$@" > "$log" 2>&1 || { cat "$log" >&2; echo "package: failed, see $log" >&2; exit 1; }
}

# Debian's compiler and linker flags for hardened packages (stack
# protector, fortified functions, full RELRO, immediate binding).
debian_flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}

# Packs the build in $1 with CPack and moves the package and its checksum
# to $out.
pack() {
  local build=$1 name=$2
  rm -rf "$build/cpack"
  logged "$name-cpack" cpack --config "$build/CPackConfig.cmake" -B "$build/cpack"
  local made=0 package
  for package in "$build"/cpack/kestrow[-_]*.{deb,zip}; do
    [ -e "$package" ] || continue
    mv -f "$package" "$package.sha256" "$out/"
    echo "package: $out/$(basename "$package")"
    made=1
  done
  [ "$made" = 1 ] || { echo "package: cpack made no package in $build/cpack" >&2; exit 1; }
}

linux="$work/linux"
logged linux-configure cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="$(debian_flags CPPFLAGS) $(debian_flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(debian_flags LDFLAGS)"
logged linux-build cmake --build "$linux" -j "$jobs"
pack "$linux" linux

windows="$work/windows"
logged windows-configure cmake -S "$root" -B "$windows" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
logged windows-build cmake --build "$windows" -j "$jobs"
pack "$windows" windows

# Debian's own checks of the package, where they are installed.
if command -v lintian > /dev/null; then
  lintian --allow-root "$out"/kestrow_*.deb || echo "package: lintian has remarks (above)" >&2
fi
