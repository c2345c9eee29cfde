#!/bin/bash
# Installs what is missing, builds both programs, and runs the Linux one
# with the arguments given: scripts/kestrow.sh SRC... DSTDIR/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
mkdir -p "$root/build"
"$root/scripts/build.sh" > "$root/build/build.log" 2>&1 || { cat "$root/build/build.log" >&2; exit 1; }
exec "$root/build/linux/kestrow" "$@"
