#!/bin/bash
# Builds both programs: build/linux/kestrow and build/windows/kestrow.exe.
# Extra arguments go to the configuration of both builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
mkdir -p "$root/build"

cmake -S "$root" -B "$root/build/windows" -DCMAKE_BUILD_TYPE=Release -DKESTROW_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "$@" > "$root/build/windows-configure.log" \
    || { cat "$root/build/windows-configure.log"; exit 1; }
cmake --build "$root/build/windows" -j "$jobs"

windows_exe="$root/build/windows/kestrow.exe"
nomanifest_exe="$root/build/windows/kestrow_nomanifest.exe"
cmake -S "$root" -B "$root/build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROW_WERROR=ON \
    -DKESTROW_WINDOWS_EXE="$windows_exe" -DKESTROW_WINDOWS_NOMANIFEST_EXE="$nomanifest_exe" "$@" \
    > "$root/build/linux-configure.log" || { cat "$root/build/linux-configure.log"; exit 1; }
cmake --build "$root/build/linux" -j "$jobs"
