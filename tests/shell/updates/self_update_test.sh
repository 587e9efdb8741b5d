#!/usr/bin/env bash
# A whole self-update on a private session bus: an installed 0.9.6 bundle whose bin/orvy is the
# test driver, a TLS release feed on the fake chat service offering a 0.9.7 bundle that
# tests/signer/sign_bundle.py signed, and the driver's start-up check, which stages the
# release and restarts into it. Afterwards the installed bundle is 0.9.7 and verifies, the old
# process has ended with status 0, exactly one process of the new bundle runs and holds the
# instance, and nothing is left in the temporary folder or beside the bundle.
#   self_update_test.sh DRIVER FAKE_SERVICE SOURCE_DIR [CASE]
# CASE "good" (the default) is the update above. The others are signed 0.9.7 bundles whose
# program cannot run, as a build linked against a library this system lacks: "no-load" ends
# with status 127 even for --version, "no-claim" answers --version and ends with 127 when
# started. Both leave 0.9.6 installed and running as the instance, the page told, and
# nothing behind.
# It starts its own bus through dbus-run-session when none of its own is running.
set -euo pipefail

if [ -z "${ORVY_SELF_UPDATE_BUS:-}" ]; then
  exec env ORVY_SELF_UPDATE_BUS=1 dbus-run-session -- "$0" "$@"
fi

driver=$1 service=$2 src=$3 case=${4:-good}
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
program=$driver
loader_error='echo "orvy: error while loading shared libraries: libnotthere.so.9: cannot open shared object file" >&2; exit 127'
case $case in
  good) ;;
  no-load) printf '#!/bin/sh\n%s\n' "$loader_error" > "$work/program" ;;
  no-claim) printf '#!/bin/sh\n[ "$1" = --version ] && { echo "orvy 0.9.7"; exit 0; }\n%s\n' "$loader_error" > "$work/program" ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
[ "$case" = good ] || { chmod 0755 "$work/program"; program=$work/program; }
python3 "$src/tests/signer/sign_bundle.py" "$work/release" 0.9.7 "$("$driver" --arch)" --program "$program" >/dev/null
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

# The processes whose program's path matches the pattern, one id a line (find reads the
# links itself: a machine with thousands of processes is looked over in a moment).
of_bundle() {
  find /proc/[0-9]*/exe -maxdepth 0 -lname "$1" 2>/dev/null | sed 's|^/proc/\([0-9]*\)/exe$|\1|'
}

# What must hold when the new build cannot run: the old one stays, whole.
stays() {
  kill -0 "$old_pid" 2>/dev/null || fail "the old process ended"
  grep -q '"version": *"0.9.6"' "$bundle/bundle.json" || fail "the installed bundle is $(cat "$bundle/bundle.json")"
  cmp -s "$driver" "$bundle/bin/orvy" || fail "the installed program is not the old one"
  owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$ORVY_TEST_APP_ID" 2>&1 || true)
  [ "$owner" = "(uint32 $old_pid,)" ] || fail "the instance is held by $owner, not $old_pid"
  timeout 30 "$bundle/bin/orvy" --start=background || fail "a further launch failed"
  grep -q "forwarded 0.9.6$" "$work/driver.log" || fail "a further launch did not hand over"
  others=$(of_bundle "$XDG_DATA_HOME/*" | grep -vx "$old_pid" || true)
  [ -z "$others" ] || fail "processes of the bundle run: $others"
  left=$(ls -A "$TMPDIR")
  [ -z "$left" ] || fail "left in the temporary folder: $left"
  beside=$(ls -A "$XDG_DATA_HOME/orvy")
  [ "$beside" = Orvy ] || fail "beside the bundle: $beside"
}
wait_line() {
  for _ in $(seq 1 600); do
    grep -q "$1" "$work/driver.log" 2>/dev/null && return 0
    kill -0 "$old_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "no line $1"
}
case $case in
  no-load)
    wait_line "^$old_pid startup "
    grep -q "^$old_pid startup {\"status\":\"error\",\"message\":\"the update didn't pass Orvy's safety check, so nothing was installed (bin/orvy does not start: exit status 127 (orvy: error while loading shared libraries: libnotthere.so.9: cannot open shared object file))\",\"version\":\"0.9.7\"}$" \
      "$work/driver.log" || fail "the start-up check did not refuse the build"
    stays
    echo "self-update: a build that cannot load was never installed; 0.9.6 (pid $old_pid) runs"
    exit 0 ;;
  no-claim)
    wait_line "^$old_pid event update:state {\"state\":\"error\""
    grep -q "^$old_pid startup {\"status\":\"restarting\",\"version\":\"0.9.7\"}$" "$work/driver.log" ||
      fail "the old process did not try the restart"
    grep -q "^$old_pid event update:state {\"state\":\"error\",\"version\":\"0.9.7\",\"message\":\"the new version did not start\"}$" \
      "$work/driver.log" || fail "the page was not told"
    stays
    echo "self-update: a build that did not start was put back; 0.9.6 (pid $old_pid) runs"
    exit 0 ;;
esac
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
mapfile -t running < <(of_bundle "$bundle/bin/orvy")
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
