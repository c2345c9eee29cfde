#!/usr/bin/env bash
# Checks the Windows zip: its layout, that kestrow.exe in it imports no DLL
# beyond those every Windows has, and that it copies a file under Wine.
#
#   tests/package/zip_test.sh CPACK WINDOWS_BUILD_DIR VERSION [PACKAGE.zip]
#
# Without PACKAGE.zip (or $KESTROW_ZIP) the zip is made from the Windows
# build in WINDOWS_BUILD_DIR with CPACK, into a directory of its own. Exits
# 77 (skipped) when there is neither a zip nor a configured Windows build.
#
# Wine: the environment of scripts/wine-env.sh when the caller set it up
# (scripts/test.sh does), otherwise that script is sourced here and the
# server it starts is stopped at the end; set KESTROW_WINEPREFIX to keep
# such a run away from the prefix other tests are using.
set -euo pipefail

readonly SKIPPED=77
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cpack=${1:?usage: zip_test.sh CPACK WINDOWS_BUILD_DIR VERSION [PACKAGE.zip]}
windows_build=${2:-}
version=${3:?usage: zip_test.sh CPACK WINDOWS_BUILD_DIR VERSION [PACKAGE.zip]}
zip=${4:-${KESTROW_ZIP:-}}
top="kestrow-$version-win64"

# DLLs of Windows itself. Anything else (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll, ...) would have to ship in the zip.
readonly SYSTEM_DLLS="kernel32.dll msvcrt.dll user32.dll advapi32.dll shell32.dll ntdll.dll"

if [ -z "$zip" ] && [ ! -f "$windows_build/CPackConfig.cmake" ]; then
  echo "zip_test: SKIPPED: no Windows build configured at '${windows_build}' (scripts/build.sh makes one)"
  exit "$SKIPPED"
fi
objdump=x86_64-w64-mingw32-objdump
for tool in "$objdump" wine cmake; do
  command -v "$tool" > /dev/null || { echo "zip_test: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrow-zip-test-XXXXXX")
stop_wine=0
cleanup() {
  [ "$stop_wine" = 1 ] && kestrow_wine_stop
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

make_package() {
  if [ -n "$zip" ]; then
    zip=$(realpath "$zip")
    return
  fi
  must cpack "$cpack" -G ZIP --config "$windows_build/CPackConfig.cmake" -B "$work/cpack"
  zip="$work/cpack/$top.zip"
  [ -f "$zip" ] || { fail "cpack made no $top.zip" "$work/cpack.log"; exit 1; }
}

check_layout() {
  (cd "$work" && cmake -E tar tf "$zip") > "$work/list.txt" 2>&1 || { fail "cannot list $zip" "$work/list.txt"; exit 1; }
  local entry
  for entry in "$top/bin/kestrow.exe" "$top/README.md" "$top/LICENSE"; do
    grep -qx "$entry" "$work/list.txt" || fail "the zip lacks $entry" "$work/list.txt"
  done
  grep -v "^$top/" "$work/list.txt" > "$work/outside.txt" && fail "the zip has entries outside $top/" "$work/outside.txt"
  grep -i '\.\(exe\|dll\)$' "$work/list.txt" | grep -vx "$top/bin/kestrow.exe" > "$work/extra.txt" \
    && fail "the zip has other programs or libraries" "$work/extra.txt"
  return 0
}

check_imports() {
  local exe=$1 dll
  "$objdump" -p "$exe" > "$work/objdump.txt" || { fail "objdump cannot read kestrow.exe"; return; }
  local dlls
  mapfile -t dlls < <(awk '/DLL Name:/ { print tolower($3) }' "$work/objdump.txt")
  printf '%s\n' "${dlls[@]}" > "$work/dlls.txt"
  grep -qx kernel32.dll "$work/dlls.txt" || fail "kestrow.exe does not import KERNEL32.dll" "$work/dlls.txt"
  for dll in "${dlls[@]}"; do
    case " $SYSTEM_DLLS " in
      *" $dll "*) ;;
      *) fail "kestrow.exe needs $dll, which Windows does not have" "$work/dlls.txt" ;;
    esac
  done
}

extract_zip() {
  (cd "$work" && cmake -E tar xf "$zip")
}

# The Wine environment, as the e2e harness takes it.
setup_wine() {
  if [ -n "${KESTROW_WINE_LOG:-}" ] && [ -n "${WINEPREFIX:-}" ]; then
    return
  fi
  # shellcheck source=/dev/null
  source "$repo/scripts/wine-env.sh" || { fail "scripts/wine-env.sh failed"; exit 1; }
  stop_wine=1
}

# Output of Wine runs goes to files, never through a pipe: a wine server
# started by the run would hold the pipe open.
check_runs_under_wine() {
  local exe=$1 status=0
  mkdir -p "$work/run/out"
  head -c $((2 * 65536 + 333)) /dev/urandom > "$work/run/sample.bin"
  (cd "$work/run" && wine "$exe" sample.bin "out\\" > "$work/run.out" 2> "$work/run.err" < /dev/null) || status=$?
  [ "$status" = 0 ] || fail "kestrow.exe sample.bin out\\ ended with status $status" "$work/run.err"
  cmp -s "$work/run/sample.bin" "$work/run/out/sample.bin" || fail "the copy under Wine differs from its source" "$work/run.out"
  grep -q "^'sample.bin' -> 'out\\\\sample.bin'"$'\r'"\$" "$work/run.out" \
    || fail "no mapping line ending in CR LF" "$work/run.out"

  status=0
  (cd "$work/run" && wine "$exe" > "$work/usage.out" 2> "$work/usage.err" < /dev/null) || status=$?
  [ "$status" = 1 ] || fail "kestrow.exe without arguments ended with status $status, not 1" "$work/usage.err"
}

t0=$(date +%s.%N)
make_package
check_layout
must extract extract_zip
exe="$work/$top/bin/kestrow.exe"
check_imports "$exe"
t1=$(date +%s.%N)
setup_wine
check_runs_under_wine "$exe"
t2=$(date +%s.%N)

awk -v a="$t0" -v b="$t1" -v c="$t2" \
  'BEGIN { printf "zip_test: package and layout %.2f s, Wine runs %.2f s\n", b - a, c - b }'
if [ "$failed" != 0 ]; then
  echo "zip_test: $failed check(s) failed" >&2
  exit 1
fi
echo "zip_test: $(basename "$zip") has the program, its documents and no foreign DLL; it copies under Wine"
