#!/bin/bash
# Runs a Windows test program under Wine and passes on its output and exit
# status: run_under_wine.sh PROGRAM.exe [ARGUMENTS...].  The Wine
# environment exported by the caller (scripts/test.sh sources
# scripts/wine-env.sh) is used as it is; without one, the prefix named by
# KESTROW_WINEPREFIX is set up here and its server stopped at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${KESTROW_WINE_LOG:-}" ] || [ -z "${WINEPREFIX:-}" ]; then
  # shellcheck source=scripts/wine-env.sh
  source "$root/scripts/wine-env.sh" || exit 1
  trap kestrow_wine_stop EXIT
fi
# Output to a file, never a pipe: the program may start the wine server,
# which would keep the pipe open.
output=$(mktemp)
wine "$@" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
rm -f "$output"
exit "$status"
