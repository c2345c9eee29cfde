#!/bin/bash
# Installs what is missing, builds both programs and runs every test:
# the engine's unit tests, the platform contract, the end-to-end tests of
# both programs (the Windows one under Wine), the fault-injection sweep, the
# real-fault and package tests, and the whole suite again built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
# Arguments go to both ctest runs, to pick a part: scripts/test.sh -R unit,
# scripts/test.sh -L e2e.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

# One Wine server for the whole suite; stopped however the run ends.
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
trap kestrow_wine_stop EXIT

status=0
ctest --test-dir "$root/build/linux" --output-on-failure -j "$jobs" "$@" || status=1

# The sanitized build runs the Linux tests only: the Windows program is
# the same as above.
cmake -S "$root" -B "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DKESTROW_WERROR=ON \
    -DKESTROW_SANITIZE=address,undefined -DKESTROW_WINDOWS_EXE= > "$root/build/asan-configure.log" \
    || { cat "$root/build/asan-configure.log"; exit 1; }
cmake --build "$root/build/asan" -j "$jobs"
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" -LE no-sanitizer "$@" || status=1

exit "$status"
