#!/usr/bin/env bash
# One case of notify_desktop_test on a private session bus under Xvfb, with Debian's dunst
# as the notification server and dbus-monitor recording what was sent to it; with "none", on
# a bus that can start no service at all, so that no server answers.
#   notify_desktop_test.sh <notify_desktop_test> <case> dunst|none
set -euo pipefail
bin=$1 case_name=$2 mode=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${ORVY_NOTIFY_SESSION:-}" ]; then
  export ORVY_NOTIFY_SESSION=1
  config=()
  # dunst is D-Bus activatable once installed: this bus names no service folder.
  [ "$mode" = none ] && config=(--config-file="$here/../notify_no_services.conf")
  exec dbus-run-session "${config[@]}" -- xvfb-run -a "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$mode" = dunst ]; then
  dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'" >"$work/monitor.log" 2>&1 &
  pids+=($!)
  dunst >"$work/dunst.log" 2>&1 &
  pids+=($!)
  owned=
  for _ in $(seq 200); do
    if gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
        org.freedesktop.Notifications 2>/dev/null | grep -q true; then
      owned=1
      break
    fi
    sleep 0.05
  done
  [ -n "$owned" ] || { echo "dunst did not start: $(cat "$work/dunst.log")" >&2; exit 1; }
fi
ORVY_NOTIFY_MONITOR="$work/monitor.log" "$bin" --gtest_filter="$case_name"
