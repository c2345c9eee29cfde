# shellcheck shell=bash
# Source this from test scripts (bash):   . scripts/wine-env.sh
#
# Sets up a Wine environment for running kestrow.exe quickly and quietly:
#   WINEPREFIX      ${KESTROW_WINEPREFIX:-$HOME/.cache/kestrow-wineprefix}
#                   (when that directory belongs to another user, e.g. a root CI
#                   run meets a developer's prefix, "-uid<N>" is appended: Wine
#                   refuses a prefix not owned by the user running it)
#   WINEDEBUG       -all   (also silences Debian's "wine32 is missing" hint)
#   WINEDLLOVERRIDES mscoree,mshtml=   (no Mono/Gecko install dialogs)
#   DISPLAY         unset  (no windows, no X connection attempts)
#   KESTROW_WINE_LOG  log file receiving the output of wineboot/wineserver
# Creates the prefix once (wineboot -i) if missing, under an flock so parallel
# sourcing is safe, then starts a persistent server (wineserver -p) so each
# later `wine prog.exe` costs tens of milliseconds instead of seconds.
#
# Call kestrow_wine_stop when done (it runs `wineserver -k`), e.g.
#   trap kestrow_wine_stop EXIT
#
# IMPORTANT: a command that may start the wine server must not have its output
# read through a pipe ($(...), | , subprocess.PIPE): the server inherits the
# pipe, keeps it open, and the reader waits forever. Send such output to a file
# or /dev/null. With the server started here first, `wine x.exe` only connects
# to it, but files are still the safe choice (see tests/e2e/harness.py).

_kestrow_wine_setup() {
  local uid base lock t0 t1
  uid=$(id -u)
  base=${KESTROW_WINEPREFIX:-${HOME:-/tmp}/.cache/kestrow-wineprefix}
  if [ -e "$base" ] && [ "$(stat -c %u "$base")" != "$uid" ]; then
    base="${base}-uid${uid}"
  fi
  export WINEPREFIX="$base"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  export KESTROW_WINE_LOG="${KESTROW_WINE_LOG:-${WINEPREFIX}.log}"

  if ! mkdir -p "$(dirname "$WINEPREFIX")" 2>/dev/null; then
    # e.g. HOME=/nonexistent for an unprivileged user: fall back to TMPDIR
    export WINEPREFIX="${TMPDIR:-/tmp}/kestrow-wineprefix-uid${uid}"
    export KESTROW_WINE_LOG="${WINEPREFIX}.log"
  fi
  lock="${WINEPREFIX}.lock"
  (
    flock 9
    # Make the prefix directory ourselves: Wine refuses to create it inside a
    # directory that is not owned by the current user (e.g. /tmp).
    mkdir -p "$WINEPREFIX" || exit 1
    if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -d "$WINEPREFIX/drive_c/windows" ]; then
      t0=$(date +%s.%N)
      echo "wine-env: creating Wine prefix $WINEPREFIX (log: $KESTROW_WINE_LOG)" >&2
      # Output to a file, never a pipe (the server started by wineboot inherits it).
      wineboot -i >>"$KESTROW_WINE_LOG" 2>&1 </dev/null || {
        echo "wine-env: wineboot -i failed, see $KESTROW_WINE_LOG" >&2; exit 1; }
      # Let that server write the registry and exit, so -p below starts ours.
      wineserver -w >>"$KESTROW_WINE_LOG" 2>&1 </dev/null
      t1=$(date +%s.%N)
      echo "wine-env: prefix created in $(awk "BEGIN{printf \"%.1f\", $t1-$t0}") s" >&2
    fi
  ) 9>"$lock" || return 1

  # Persistent server (forks into the background itself). When one is already
  # running for this prefix, this call just exits and the running one is used.
  wineserver -p >/dev/null 2>&1 </dev/null || true
  # Warm-up: the first process of a fresh server also starts Wine's services
  # (~0.6 s); do it here so every test run costs the same ~50 ms.
  # KESTROW_WINE_WARMUP=0 skips it.
  if [ "${KESTROW_WINE_WARMUP:-1}" != 0 ]; then
    wine cmd.exe /c exit >>"$KESTROW_WINE_LOG" 2>&1 </dev/null || true
  fi
  return 0
}

kestrow_wine_stop() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 </dev/null || true
}

_kestrow_wine_setup
