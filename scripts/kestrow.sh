#!/bin/bash
# Builds the Linux program alone, without the tests, and runs it with the
# arguments given: scripts/kestrow.sh SRC... DSTDIR/
# A compiler and CMake are installed first where they are missing (Debian).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/program"
"$root/scripts/install-deps.sh" --build-only >&2
mkdir -p "$build"
{ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
  cmake --build "$build" --target kestrow -j "$(nproc)"; } > "$build/build.log" 2>&1 ||
  { cat "$build/build.log" >&2; exit 1; }
exec "$build/kestrow" "$@"
