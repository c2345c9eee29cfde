#!/usr/bin/env bash
# Runs kestrow under valgrind's memcheck: a file copy, a tree copy and
# failing runs, each of which must end with kestrow's own status, with no
# memory error, no definite or indirect leak, and no descriptor that kestrow
# opened still open at exit.  Memory still reachable at exit is allowed: the
# transfer buffer's bookkeeping and, on a failure path, what the process end
# releases.  The transfer buffer itself is an anonymous mapping, which
# memcheck does not count.
#
#   tests/system/valgrind_check.sh path/to/kestrow
#
# The failure that needs another user (an unlistable directory) runs only as
# root, through setpriv as user 65534.
set -euo pipefail

built=$(realpath "${1:?usage: valgrind_check.sh path/to/kestrow}")
command -v valgrind >/dev/null || { echo "valgrind_check: valgrind is not installed" >&2; exit 1; }

# memcheck's own status, distinct from every status kestrow returns.
readonly VALGRIND_ERROR=99

work=$(mktemp -d /var/tmp/kestrow-valgrind-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# The build tree may lie below a directory that only its owner can enter
# (a clone into `mktemp -d`): the runs as user 65534 use a copy here.
mkdir "$work/bin"
cp "$built" "$work/bin/kestrow"
kestrow=$work/bin/kestrow
passed=0
failed=0

fail() {
  echo "FAIL $1: $2" >&2
  [ -f "$3" ] && sed 's/^/    /' "$3" >&2
  failed=$((failed + 1))
}

# Descriptors that the program opened itself show a stack under their
# "Open file descriptor" line; inherited ones say so instead.
descriptors_opened_and_left() {
  awk '/Open file descriptor/ { getline next_line; if (next_line !~ /inherited from parent/) n++ }
       END { print n + 0 }' "$1"
}

# check NAME STATUS [--as-nobody] ARGS...: runs kestrow ARGS in $work/NAME
# under memcheck and expects kestrow's exit status STATUS.
check() {
  local name=$1 expected=$2
  shift 2
  local prefix=()
  if [ "${1:-}" = --as-nobody ]; then
    prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    shift
  fi
  local dir=$work/$name log=$work/$name/valgrind.log
  local status=0
  (cd "$dir" && "${prefix[@]}" valgrind --error-exitcode=$VALGRIND_ERROR --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
      --track-fds=yes --log-file="$log" "$kestrow" "$@" >"$work/$name.out" 2>"$work/$name.err") ||
    status=$?
  if [ "$status" = $VALGRIND_ERROR ]; then
    fail "$name" "memcheck found errors or leaks" "$log"
  elif [ "$status" != "$expected" ]; then
    fail "$name" "status $status, expected $expected" "$work/$name.err"
  elif ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
    fail "$name" "memcheck did not report a clean run" "$log"
  elif [ "$(descriptors_opened_and_left "$log")" != 0 ]; then
    fail "$name" "descriptors left open at exit" "$log"
  else
    passed=$((passed + 1))
    return 0
  fi
  return 1
}

# A copy whose content differs was counted as passed by check: recount it.
content_differs() {
  passed=$((passed - 1))
  fail "$1" "$2" /dev/null
}

make_tree() {
  mkdir -p "$1/tree/sub/deeper" "$1/tree/empty" "$1/tree/locked"
  head -c 1048676 /dev/urandom >"$1/tree/tail.bin"
  head -c 4096 /dev/urandom >"$1/tree/sub/page.bin"
  : >"$1/tree/sub/deeper/empty.txt"
  echo "read only" >"$1/tree/locked/readme"
  chmod 0444 "$1/tree/locked/readme"
  chmod 0555 "$1/tree/locked"
}

# A file copy: whole units, then the remainder through the reopened handle.
mkdir -p "$work/file/out"
head -c 1048676 /dev/urandom >"$work/file/a.bin"
if check file 0 a.bin out/ && ! cmp -s "$work/file/a.bin" "$work/file/out/a.bin"; then
  content_differs file "the copy differs"
fi

# A tree copy with read-only entries.
mkdir -p "$work/tree/out"
make_tree "$work/tree"
if check tree 0 tree out/ && ! diff -r "$work/tree/tree" "$work/tree/out/tree" >/dev/null; then
  content_differs tree "the copied tree differs"
fi

# Failing runs: each stops at its first failure with the resources of the
# steps before it still held.
mkdir -p "$work/exists/out"
echo a >"$work/exists/a" && echo old >"$work/exists/out/a"
check exists 3 a out/ || true

mkdir -p "$work/missing/out"
check missing 2 no-such-file out/ || true

mkdir -p "$work/usage"
check usage 1 only-one-argument || true

# The tree copies, then the second source's target exists: the run ends
# after a complete directory walk.
mkdir -p "$work/second/out"
make_tree "$work/second"
echo b >"$work/second/b" && echo old >"$work/second/out/b"
check second 3 tree b out/ || true

if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  # The walk fails inside the tree, below a directory it has created.
  mkdir -p "$work/unlistable/out"
  make_tree "$work/unlistable"
  mkdir "$work/unlistable/tree/sub/closed"
  chown -R 65534:65534 "$work/unlistable"
  chmod 0300 "$work/unlistable/tree/sub/closed"
  check unlistable 10 --as-nobody tree out/ || true
fi

echo "valgrind_check: $passed passed, $failed failed"
[ "$failed" = 0 ]
