#!/usr/bin/env bash
# A whole self-update on a private session bus: an installed 0.9.6 bundle whose bin/orvy is the
# test driver, a TLS release feed on the fake chat service offering a 0.9.7 bundle that
# tests/signer/sign_bundle.py signed, and the driver's start-up check, which stages the
# release and restarts into it. Afterwards the installed bundle is 0.9.7 and verifies, the old
# process has ended with status 0, exactly one process of the new bundle runs and holds the
# instance, and nothing is left in the temporary folder or beside the bundle.
#   self_update_test.sh DRIVER FAKE_SERVICE SOURCE_DIR
# It starts its own bus through dbus-run-session when none of its own is running.
set -euo pipefail

if [ -z "${ORVY_SELF_UPDATE_BUS:-}" ]; then
  exec env ORVY_SELF_UPDATE_BUS=1 dbus-run-session -- "$0" "$@"
fi

driver=$1 service=$2 src=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/orvy-self-update-XXXXXX")
service_pid="" old_pid="" new_pid=""
cleanup() {
  [ -n "$old_pid" ] && kill -KILL "$old_pid" 2>/dev/null || true
  [ -n "$new_pid" ] && kill -KILL "$new_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- the driver's log" >&2
  cat "$work/driver.log" >&2 2>/dev/null || true
  exit 1
}

export XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
bundle="$XDG_DATA_HOME/orvy/Orvy"
mkdir -p "$bundle/bin"
install -m 0755 "$driver" "$bundle/bin/orvy"
printf '{"identifier":"se.quillmoor.orvy","version":"0.9.6"}' > "$bundle/bundle.json"

# The release, signed with a key of this run, and its feed.
mkdir -p "$work/release"
python3 "$src/tests/signer/sign_bundle.py" "$work/release" 0.9.7 "$("$driver" --arch)" --program "$driver" >/dev/null
"$service" --tls --cert-out "$work/ca.pem" --serve-dir "$work/release" > "$work/service.out" &
service_pid=$!
url=""
for _ in $(seq 1 300); do
  url=$(sed -n 's/^fake chat service on //p' "$work/service.out")
  [ -n "$url" ] && [ -s "$work/ca.pem" ] && break
  sleep 0.1
done
[ -n "$url" ] || fail "the fake service did not start"
python3 - "$work/release" "$url" <<'EOF'
import json, sys
out, url = sys.argv[1], sys.argv[2]
cases = json.load(open(out + "/cases.json"))
asset = dict(cases["cases"]["good"]["asset"], url=url + "/files/" + cases["cases"]["good"]["file"])
json.dump([{"version": "0.9.7", "notes": "", "assets": [asset]}], open(out + "/releases.json", "w"))
open(out + "/key", "w").write(cases["public_key"])
EOF

export ORVY_TEST_KEY="$(cat "$work/release/key")" ORVY_TEST_FEED="$url/files/releases.json"
export ORVY_TEST_CA="$work/ca.pem" ORVY_TEST_LOG="$work/driver.log" ORVY_TEST_APP_ID="se.quillmoor.orvy.selfupdate"

# The old build: it stages, restarts and ends by itself.
"$bundle/bin/orvy" &
old_pid=$!
status=0
timeout 60 tail --pid="$old_pid" -f /dev/null || fail "the old process did not end"
wait "$old_pid" || status=$?
[ "$status" = 0 ] || fail "the old process ended with status $status"
grep -q "^$old_pid startup {\"status\":\"restarting\",\"version\":\"0.9.7\"}$" "$work/driver.log" ||
  fail "the old process did not restart into 0.9.7"
grep -q "^$old_pid event update:state {\"state\":\"restarting\",\"version\":\"0.9.7\",\"message\":\"\"}$" \
  "$work/driver.log" || fail "the page was not told of the restart"

# The new build: started by the old one, in the background of nothing.
for _ in $(seq 1 300); do
  new_pid=$(sed -n 's/^\([0-9]*\) running 0\.9\.7$/\1/p' "$work/driver.log")
  [ -n "$new_pid" ] && grep -q "^$new_pid startup " "$work/driver.log" && break
  sleep 0.1
done
[ -n "$new_pid" ] || fail "no process of the new bundle started"
grep -q "^$new_pid startup {\"status\":\"none\"}$" "$work/driver.log" || fail "the new build did not find itself current"
grep -q "^$new_pid failed\|^$new_pid forwarded" "$work/driver.log" && fail "the new build did not become the running instance"

# Exactly one process runs from the installed bundle, and it is the new one.
running=()
for exe in /proc/[0-9]*/exe; do
  [ "$(readlink "$exe" 2>/dev/null)" = "$bundle/bin/orvy" ] && running+=("$(basename "$(dirname "$exe")")")
done
[ "${#running[@]}" = 1 ] && [ "${running[0]}" = "$new_pid" ] ||
  fail "processes of the new bundle: ${running[*]:-none} (expected $new_pid)"
kill -0 "$old_pid" 2>/dev/null && fail "the old process still runs"

# It holds the instance: the bus names it, and a further launch hands over to it.
owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID "$ORVY_TEST_APP_ID" 2>&1 || true)
[ "$owner" = "(uint32 $new_pid,)" ] || fail "the instance is held by $owner, not $new_pid"
timeout 30 "$bundle/bin/orvy" --start=background || fail "a further launch failed"
grep -q "forwarded 0.9.7$" "$work/driver.log" || fail "a further launch did not hand over"

# The installed bundle is the signed 0.9.7, and nothing is left over.
grep -q '"version": *"0.9.7"' "$bundle/bundle.json" || fail "the installed bundle is $(cat "$bundle/bundle.json")"
[ "$("$driver" --verify "$bundle")" = verified ] || fail "the installed bundle does not verify"
left=$(ls -A "$TMPDIR")
[ -z "$left" ] || fail "left in the temporary folder: $left"
beside=$(ls -A "$XDG_DATA_HOME/orvy")
[ "$beside" = Orvy ] || fail "beside the bundle: $beside"
echo "self-update: 0.9.6 (pid $old_pid) -> 0.9.7 (pid $new_pid)"
