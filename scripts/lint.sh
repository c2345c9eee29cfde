#!/usr/bin/env bash
# Static analysis of kestrow's own sources (cli/, copy/, platform/) with
# clang-tidy and the checks chosen in .clang-tidy at the repository root.
# Exits 0 when clang-tidy finds nothing, 1 on any finding, 2 when it cannot
# run.
#
#   scripts/lint.sh [WORK_DIR]        (default: build/lint)
#
# The Linux build is analysed always; the Windows build too when the
# mingw-w64 compiler is installed (LINT_WINDOWS=0 skips it), since the
# engine compiles there against the real <windows.h>, with other types.
# Each build is only configured (for its compile_commands.json), not built.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-$repo/build/lint}
jobs=$(nproc 2>/dev/null || echo 2)
mingw_cxx=x86_64-w64-mingw32-g++-posix

if ! command -v clang-tidy >/dev/null; then
  echo "lint: clang-tidy is not installed" >&2
  exit 2
fi
mkdir -p "$work"

# configure NAME CMAKE_ARGS...: a configured tree in $work/NAME.
configure() {
  local name=$1
  shift
  if ! cmake -S "$repo" -B "$work/$name" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF "$@" \
      >"$work/$name-configure.log" 2>&1; then
    echo "lint: configuring the $name build failed, see $work/$name-configure.log" >&2
    exit 2
  fi
}

# The project's own translation units in a compile database, one a line.
own_sources() {
  python3 - "$1" "$repo" <<'EOF'
import json, os, sys
database, repo = sys.argv[1], sys.argv[2]
own = ("cli", "copy", "platform")
seen = set()
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if os.path.relpath(path, repo).split(os.sep)[0] in own and path not in seen:
        seen.add(path)
        print(path)
EOF
}

# tidy NAME EXTRA_ARGS...: runs clang-tidy on every source of the build;
# the findings go to $work/NAME.log and to stdout.
tidy() {
  local name=$1
  shift
  local log=$work/$name.log
  local status=0
  own_sources "$work/$name/compile_commands.json" |
    xargs -r -P "$jobs" -I{} clang-tidy -p "$work/$name" --quiet "$@" {} >"$log" 2>&1 || status=$?
  # clang's count of the warnings it saw in system headers is not a finding.
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
  local count
  count=$(grep -c -E ': (warning|error): ' "$log" || true)
  if [ "$status" != 0 ] || [ "$count" != 0 ]; then
    echo "lint: $name build: $count findings"
    return 1
  fi
  echo "lint: $name build: clean"
}

failed=0
passed=0

configure linux
if tidy linux; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

if [ "${LINT_WINDOWS:-1}" != 0 ] && command -v "$mingw_cxx" >/dev/null; then
  configure windows -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake"
  # clang takes the mingw-w64 C and C++ headers, but not GCC's own
  # intrinsics headers (include, include-fixed), which use GCC builtins.
  windows_args=(--extra-arg=--target=x86_64-w64-mingw32)
  while read -r dir; do
    case $dir in
      */include | */include-fixed) ;;
      *) windows_args+=("--extra-arg=-isystem$dir") ;;
    esac
  done < <("$mingw_cxx" -E -x c++ -v - </dev/null 2>&1 |
             sed -n '/#include <...> search starts here:/,/End of search list/p' | grep '^ ')
  windows_args+=("--extra-arg=-isystem/usr/x86_64-w64-mingw32/include")
  if tidy windows "${windows_args[@]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
fi

echo "lint: $passed passed, $failed failed"
[ "$failed" = 0 ]
