#!/usr/bin/env bash
# One case of notify_desktop_test on a private session bus under Xvfb, with Debian's dunst
# as the notification server and dbus-monitor recording what was sent to it; with "none", on
# a bus that can start no service at all, so that no server answers; with "late", on such a
# bus where the test starts dunst itself (the command in ORVY_NOTIFY_START) after its first
# post.
#   notify_desktop_test.sh <notify_desktop_test> <case> dunst|none|late
set -euo pipefail
# Run as "<this script> --start-dunst WORK": starts dunst, its pid in WORK/dunst.pid, and
# returns once it holds the server's name.
start_dunst() {
  dunst >"$1/dunst.log" 2>&1 </dev/null &
  echo $! >"$1/dunst.pid"
  for _ in $(seq 200); do
    if gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
        org.freedesktop.Notifications 2>/dev/null | grep -q true; then
      return 0
    fi
    sleep 0.05
  done
  echo "dunst did not start: $(cat "$1/dunst.log")" >&2
  return 1
}
if [ "${1:-}" = --start-dunst ]; then
  start_dunst "$2"
  exit
fi
bin=$1 case_name=$2 mode=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${ORVY_NOTIFY_SESSION:-}" ]; then
  export ORVY_NOTIFY_SESSION=1
  config=()
  # dunst is D-Bus activatable once installed: this bus names no service folder.
  [ "$mode" != dunst ] && config=(--config-file="$here/../notify_no_services.conf")
  exec dbus-run-session "${config[@]}" -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT


if [ "$mode" != none ]; then
  dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'" >"$work/monitor.log" 2>&1 &
  pids+=($!)
fi
if [ "$mode" = dunst ]; then
  start_dunst "$work"
  pids+=("$(cat "$work/dunst.pid")")
fi
status=0
ORVY_NOTIFY_MONITOR="$work/monitor.log" ORVY_NOTIFY_START="$0 --start-dunst $work" \
  "$bin" --gtest_filter="$case_name" || status=$?
[ -s "$work/dunst.pid" ] && [ "$mode" = late ] && pids+=("$(cat "$work/dunst.pid")")
exit $status
