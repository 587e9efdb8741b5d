#!/usr/bin/env bash
# The real program under a display, on a session bus of its own (so the application id
# "se.quillmoor.orvy" is ours alone): its window, the window manager's close that only hides
# it, a second launch that hands over its link and touches nothing, SIGTERM with the shutdown
# order once in the log, and the hidden launch mode.
#   orvy_gui_test.sh <orvy> <folder of close_window.py> [screenshot]
set -euo pipefail
orvy=$1 here=$2 shot=${3:-}
if [ -z "${ORVY_GUI_OWN_BUS:-}" ]; then
  export ORVY_GUI_OWN_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
work=$(mktemp -d)
first=""
# The web view's helper processes may still write their shader cache for a moment after the
# program ended: the folder goes on a second try, and its leftovers never fail the test.
trap '[ -n "$first" ] && kill "$first" 2>/dev/null; rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }' EXIT
export ORVY_CONFIG_DIR=$work/cfg XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache
log=$work/state/Orvy/Orvy.log
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2; exit 1; }
# The windows titled "Orvy" of one process (other tests may show windows of that title too).
windows() { xdotool search --all $2 --pid "$1" --name '^Orvy$' 2>/dev/null || true; }
shown() { test -n "$(windows "$1" --onlyvisible)"; }
hidden() { test -z "$(windows "$1" --onlyvisible)"; }
logged() { test "$(count "$1")" = "$2"; }
await() {  # <what> <command...>: polls for up to 30 s
  local what=$1; shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}
count() { grep -c -- "$1" "$log" || true; }

# A staging folder from an earlier run: the first instance sweeps it.
mkdir -p "$ORVY_CONFIG_DIR/uploads/0ld"
"$orvy" orvy://app/42 &
first=$!
# Picked inside the poll: under load one search can see the window and the next miss it.
pick_window() { win=$(windows "$1" --onlyvisible | head -1); test -n "$win"; }
win=""
await "no visible window titled Orvy" pick_window "$first"
await "the leftover staging folder was not swept" test ! -e "$ORVY_CONFIG_DIR/uploads/0ld"
[ "$(count 'orvy 0.9.6 starting')" = 1 ] || fail "expected one start line"

# The window manager's close button hides the window; the program runs on.
/usr/bin/python3 "$here/close_window.py" "$win"
await "closing did not hide the window" hidden "$first"
kill -0 "$first" || fail "closing ended the program"

# A second launch: exits 0 at once, brings the window back, and touches neither the log
# nor the uploads folder (a staging folder made now survives it).
mkdir -p "$ORVY_CONFIG_DIR/uploads/in-use"
log_before=$(stat -c %s "$log")
"$orvy" orvy://invite/abc || fail "the second launch exited with $?"
await "the second launch did not show the window" shown "$first"
[ -d "$ORVY_CONFIG_DIR/uploads/in-use" ] || fail "the second launch swept the uploads folder"
[ "$(count 'orvy 0.9.6 starting')" = 1 ] || fail "the second launch wrote to the log"
[ "$log_before" -le "$(stat -c %s "$log")" ] || fail "the log was begun anew"
if [ -n "$shot" ]; then sleep 1; import -window root "$shot" || true; fi

kill -TERM "$first"
set +e; wait "$first"; rc=$?; set -e
first=""
[ "$rc" = 0 ] || fail "SIGTERM: exit status $rc"
[ "$(count 'quitting (SIGTERM)')" = 1 ] || fail "SIGTERM not seen once"
[ "$(count 'orvy 0.9.6 shutting down')" = 1 ] || fail "the shutdown order did not run once"
[ "$(count 'orvy 0.9.6 shut down')" = 1 ] || fail "the shutdown order did not finish"

# Hidden: up and running, no visible window; a second launch shows it.
"$orvy" --start=hidden &
first=$!
await "the hidden launch did not start" logged 'orvy 0.9.6 starting' 2
sleep 2
kill -0 "$first" || fail "the hidden launch ended"
hidden "$first" || fail "--start=hidden shows a window"
"$orvy" || fail "second launch"
await "a second launch did not show the hidden window" shown "$first"
kill -TERM "$first"
wait "$first" || fail "the hidden run did not end cleanly"
first=""
echo "1 passed, 0 failed"
