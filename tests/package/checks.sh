# The failure bookkeeping of the package tests, sourced by each after it
# has set $work, the directory for its logs.
failed=0

fail() {
  echo "FAIL: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && sed 's/^/    /' "$2" >&2
  failed=$((failed + 1))
}

# Runs "$@" with its output in $work/$1.log; on failure shows the log and
# ends the test, since every later step needs this one.
must() {
  local name=$1
  shift
  "$@" > "$work/$name.log" 2>&1 || { fail "$name: $*" "$work/$name.log"; exit 1; }
}
