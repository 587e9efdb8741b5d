#!/usr/bin/env bash
# RevealLog asks the file manager on the session bus to show the log: a python3-dbusmock
# stand-in of org.freedesktop.FileManager1 on a private bus records the call, read back with
# the mock's GetCalls.
#   reveal_log_test.sh <reveal_log_driver>     (runs itself again under dbus-run-session)
set -euo pipefail
driver=$1
if [ -z "${ORVY_REVEAL_SESSION:-}" ]; then
  export ORVY_REVEAL_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
mock_pid=
cleanup() {
  if [ -n "$mock_pid" ]; then kill "$mock_pid" 2>/dev/null || true; wait "$mock_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bus=(--session -d org.freedesktop.FileManager1 -o /org/freedesktop/FileManager1)
# Debian's interpreter, where the package installs the module (not a python3 earlier on PATH).
/usr/bin/python3 -m dbusmock --session org.freedesktop.FileManager1 /org/freedesktop/FileManager1 \
  org.freedesktop.FileManager1 >"$work/mock.log" 2>&1 &
mock_pid=$!
for _ in $(seq 100); do
  gdbus call "${bus[@]}" -m org.freedesktop.DBus.Mock.GetCalls >/dev/null 2>&1 && break
  sleep 0.1
done
gdbus call "${bus[@]}" -m org.freedesktop.DBus.Mock.AddMethod \
  org.freedesktop.FileManager1 ShowItems 'ass' '' '' >/dev/null || fail "the mock did not start: $(cat "$work/mock.log")"

log="$work/Orvy logs/Orvy.log"
mkdir -p "$(dirname "$log")"
: >"$log"
reply=$("$driver" "$log") || fail "RevealLog failed: $reply"
[ "$reply" = '{"result":null}' ] || fail "unexpected reply $reply"

calls=$(gdbus call "${bus[@]}" -m org.freedesktop.DBus.Mock.GetCalls)
uri="file://$work/Orvy%20logs/Orvy.log"
[ "$(grep -o "'ShowItems'" <<<"$calls" | wc -l)" = 1 ] || fail "not one ShowItems call: $calls"
grep -qF "'ShowItems', [<['$uri']>, <''>]" <<<"$calls" || fail "ShowItems without the file's URI $uri: $calls"

# Without a log file nothing is asked.
gdbus call "${bus[@]}" -m org.freedesktop.DBus.Mock.ClearCalls >/dev/null
set +e; reply=$("$driver" ""); rc=$?; set -e
[ "$rc" = 1 ] || fail "RevealLog without a log path succeeded"
[ "$reply" = '{"error":{"message":"this system keeps no log file"}}' ] || fail "unexpected reply $reply"
calls=$(gdbus call "${bus[@]}" -m org.freedesktop.DBus.Mock.GetCalls)
[ "$calls" = '(@a(tsav) [],)' ] || fail "a call was made without a log path: $calls"
echo "reveal_log_test: passed"
