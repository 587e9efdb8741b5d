#!/usr/bin/env bash
# A whole self-update on a private session bus: an installed 0.9.6 bundle whose bin/orvy is the
# test driver, a TLS release feed on the fake chat service offering a 0.9.7 bundle that
# tests/signer/sign_bundle.py signed, and the driver's start-up check, which stages the
# release and restarts into it. Afterwards the installed bundle is 0.9.7 and verifies, the old
# process has ended with status 0, exactly one process of the new bundle runs and holds the
# instance, and nothing is left in the temporary folder or beside the bundle.
#   self_update_test.sh DRIVER FAKE_SERVICE SOURCE_DIR [CASE]
# CASE "good" (the default) is the update above. The others are signed 0.9.7 builds that must
# never leave the user without a working program. Their programs: "no-load" ends with status
# 127 even for --version (a library this system lacks); "no-claim" answers --version and ends
# with 127 when started; "dies-after-claim" is the driver, which at start claims the instance
# and ends a second later (its page never loads); "detach-version" and "detach-launch" leave a
# process of their own session behind at --version or at start, then end with 127 at start.
# Each leaves 0.9.6 installed and running as the instance, the page told, and no process of
# the release running. "quit-no-claim" and "quit-dies-after-claim" stage their build through
# a periodic check and quit without restarting: the next launch still runs 0.9.6; after
# "quit-no-claim" a fixed 0.9.8 is staged the same way and the launch after it runs 0.9.8.
# It starts its own bus through dbus-run-session when none of its own is running.
set -euo pipefail

if [ -z "${ORVY_SELF_UPDATE_BUS:-}" ]; then
  exec env ORVY_SELF_UPDATE_BUS=1 dbus-run-session -- "$0" "$@"
fi

driver=$1 service=$2 src=$3 case=${4:-good}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvy-self-update-XXXXXX")
service_pid="" old_pid="" new_pid=""
# The processes whose program's path matches the pattern, one id a line (find reads the
# links itself: a machine with thousands of processes is looked over in a moment).
of_bundle() {
  find /proc/[0-9]*/exe -maxdepth 0 -lname "$1" 2>/dev/null | sed 's|^/proc/\([0-9]*\)/exe$|\1|'
}
cleanup() {
  [ -n "$old_pid" ] && kill -KILL "$old_pid" 2>/dev/null || true
  [ -n "$new_pid" ] && kill -KILL "$new_pid" 2>/dev/null || true
  for pid in $(of_bundle "$work/*"); do kill -KILL "$pid" 2>/dev/null || true; done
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
arch=$("$driver" --arch)

# A program that leaves a process behind runs this copy of sleep: among the processes, the
# ones of this test's folder are the release's.
mkdir -p "$XDG_DATA_HOME/detached"
cp "$(command -v sleep)" "$XDG_DATA_HOME/detached/sleep"
loader_error='echo "orvy: error while loading shared libraries: libnotthere.so.9: cannot open shared object file" >&2; exit 127'
detach="setsid $XDG_DATA_HOME/detached/sleep 600 </dev/null &"
program_of() {  # CASE -> the path of its bin/orvy
  local body
  case $1 in
    good | dies-after-claim | quit-dies-after-claim) echo "$driver"; return ;;
    no-load) body=$loader_error ;;
    no-claim | quit-no-claim) body="[ \"\$1\" = --version ] && { echo \"orvy 0.9.7\"; exit 0; }
$loader_error" ;;
    detach-version) body="[ \"\$1\" = --version ] && { echo \"orvy 0.9.7\"; $detach exit 0; }
exit 127" ;;
    detach-launch) body="[ \"\$1\" = --version ] && { echo \"orvy 0.9.7\"; exit 0; }
$detach exit 127" ;;
    *) echo "unknown case $1" >&2; exit 2 ;;
  esac
  printf '#!/bin/sh\n%s\n' "$body" > "$work/program-$1"
  chmod 0755 "$work/program-$1"
  echo "$work/program-$1"
}
case $case in
  dies-after-claim | quit-dies-after-claim) export ORVY_TEST_DIES_AFTER_CLAIM=0.9.7 ;;
esac

mkdir -p "$work/release"
# The file is there before the reader below looks: the shell opens it in the started child,
# which on a busy machine may not have run yet.
: > "$work/service.out"
"$service" --tls --cert-out "$work/ca.pem" --serve-dir "$work/release" > "$work/service.out" &
service_pid=$!
url=""
for _ in $(seq 1 300); do
  url=$(sed -n 's/^fake chat service on //p' "$work/service.out")
  [ -n "$url" ] && [ -s "$work/ca.pem" ] && break
  sleep 0.1
done
[ -n "$url" ] || fail "the fake service did not start"

# The feed offers this version alone, built around the program and signed with the run's key.
# Debian's interpreter, where the signer's module is installed (a python3 earlier on PATH may
# be a version manager's shim that takes seconds to start).
python=/usr/bin/python3
publish() {  # VERSION PROGRAM
  "$python" "$src/tests/signer/sign_bundle.py" "$work/sign-$1" "$1" "$arch" --program "$2" --key "$work/key.raw" >/dev/null
  cp "$work/sign-$1/good.tar.gz" "$work/release/orvy-$1.tar.gz"
  "$python" - "$work/sign-$1" "$work/release" "$url" "$1" <<'EOF'
import json, sys
signed, out, url, version = sys.argv[1:]
cases = json.load(open(signed + "/cases.json"))
asset = dict(cases["cases"]["good"]["asset"], url="%s/files/orvy-%s.tar.gz" % (url, version))
json.dump([{"version": version, "notes": "", "assets": [asset]}], open(out + "/releases.json.part", "w"))
open(out + "/key", "w").write(cases["public_key"])
EOF
  mv "$work/release/releases.json.part" "$work/release/releases.json"
}
publish 0.9.7 "$(program_of "$case")"

export ORVY_TEST_KEY="$(cat "$work/release/key")" ORVY_TEST_FEED="$url/files/releases.json"
export ORVY_TEST_CA="$work/ca.pem" ORVY_TEST_LOG="$work/driver.log" ORVY_TEST_APP_ID="se.quillmoor.orvy.selfupdate"

installed_is() {  # VERSION: the installed bundle says it, and its program is the one it should be
  grep -q "\"version\": *\"$1\"" "$bundle/bundle.json" || fail "the installed bundle is $(cat "$bundle/bundle.json"), not $1"
  if [ "$1" = 0.9.6 ]; then
    cmp -s "$driver" "$bundle/bin/orvy" || fail "the installed program is not the old one"
  else
    [ "$("$driver" --verify "$bundle" "$1")" = verified ] || fail "the installed bundle does not verify as $1"
  fi
}
owner_is() {  # PID: it holds the instance on the bus
  owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$ORVY_TEST_APP_ID" 2>&1 || true)
  [ "$owner" = "(uint32 $1,)" ] || fail "the instance is held by $owner, not $1"
}
nothing_left() {  # [ALLOWED beside the bundle]
  left=$(ls -A "$TMPDIR")
  [ -z "$left" ] || fail "left in the temporary folder: $left"
  beside=$(ls -A "$XDG_DATA_HOME/orvy")
  [ "$beside" = Orvy ] || fail "beside the bundle: $beside"
}
wait_line() {  # PATTERN [PID that must stay alive meanwhile]
  for _ in $(seq 1 600); do
    grep -q "$1" "$work/driver.log" 2>/dev/null && return 0
    [ -z "${2:-}" ] || kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  fail "no line $1"
}
# What must hold when the new build cannot run: the old one stays, whole, and nothing of the
# release runs.
stays() {
  kill -0 "$old_pid" 2>/dev/null || fail "the old process ended"
  installed_is 0.9.6
  owner_is "$old_pid"
  timeout 30 "$bundle/bin/orvy" --start=background || fail "a further launch failed"
  grep -q "forwarded 0.9.6$" "$work/driver.log" || fail "a further launch did not hand over"
  others=$(of_bundle "$XDG_DATA_HOME/*" | grep -vx "$old_pid" || true)
  [ -z "$others" ] || fail "processes of the release run: $others ($(cat /proc/$others/cmdline 2>/dev/null | tr '\0' ' '))"
  nothing_left
}
# The restart into the staged build failed, and the page heard so.
refused() {  # MESSAGE
  wait_line "^$old_pid event update:state {\"state\":\"error\"" "$old_pid"
  grep -q "^$old_pid startup {\"status\":\"restarting\",\"version\":\"0.9.7\"}$" "$work/driver.log" ||
    fail "the old process did not try the restart"
  grep -q "^$old_pid event update:state {\"state\":\"error\",\"version\":\"0.9.7\",\"message\":\"$1\"}$" \
    "$work/driver.log" || fail "the page was not told"
}
# A periodic check stages the feed's release, and the driver quits without restarting.
stage_and_quit() {  # VERSION
  status=0
  ORVY_TEST_RUN=check-then-quit timeout 120 "$bundle/bin/orvy" || status=$?
  [ "$status" = 0 ] || fail "the staging run ended with status $status"
  grep -q "checked $1$" "$work/driver.log" || fail "the periodic check did not stage $1"
  installed_is 0.9.6
}
# The old build updates itself into VERSION: it ends with status 0, and the new one runs alone
# from the installed bundle, holds the instance, and has let the old bundle go.
updated_to() {  # VERSION
  status=0
  timeout 60 tail -s 0.1 --pid="$old_pid" -f /dev/null || fail "the old process did not end"
  wait "$old_pid" || status=$?
  [ "$status" = 0 ] || fail "the old process ended with status $status"
  grep -q "^$old_pid startup {\"status\":\"restarting\",\"version\":\"$1\"}$" "$work/driver.log" ||
    fail "the old process did not restart into $1"
  grep -q "^$old_pid event update:state {\"state\":\"restarting\",\"version\":\"$1\",\"message\":\"\"}$" \
    "$work/driver.log" || fail "the page was not told of the restart"
  v=${1//./\\.}
  for _ in $(seq 1 300); do
    new_pid=$(sed -n "s/^\([0-9]*\) running $v\$/\1/p" "$work/driver.log" | tail -n 1)
    [ -n "$new_pid" ] && grep -q "^$new_pid proved " "$work/driver.log" && break
    sleep 0.1
  done
  [ -n "$new_pid" ] || fail "no process of the new bundle started"
  grep -q "^$new_pid startup {\"status\":\"none\"}$" "$work/driver.log" || fail "the new build did not find itself current"
  grep -q "^$new_pid failed\|^$new_pid forwarded" "$work/driver.log" && fail "the new build did not become the running instance"
  mapfile -t running < <(of_bundle "$XDG_DATA_HOME/*")
  [ "${#running[@]}" = 1 ] && [ "${running[0]}" = "$new_pid" ] ||
    fail "processes of the bundles: ${running[*]:-none} (expected $new_pid)"
  [ "$(readlink "/proc/$new_pid/exe")" = "$bundle/bin/orvy" ] || fail "the new process runs $(readlink "/proc/$new_pid/exe")"
  kill -0 "$old_pid" 2>/dev/null && fail "the old process still runs"
  owner_is "$new_pid"
  timeout 30 "$bundle/bin/orvy" --start=background || fail "a further launch failed"
  grep -q "forwarded $v$" "$work/driver.log" || fail "a further launch did not hand over"
  installed_is "$1"
  nothing_left
}
start_old() {
  "$bundle/bin/orvy" &
  old_pid=$!
  wait_line "^$old_pid running 0\.9\.6$"
}

case $case in
  good)
    start_old
    updated_to 0.9.7
    echo "self-update: 0.9.6 (pid $old_pid) -> 0.9.7 (pid $new_pid)" ;;
  no-load)
    start_old
    wait_line "^$old_pid startup " "$old_pid"
    grep -q "^$old_pid startup {\"status\":\"error\",\"message\":\"the update didn't pass Orvy's safety check, so nothing was installed (bin/orvy does not start: exit status 127 (orvy: error while loading shared libraries: libnotthere.so.9: cannot open shared object file))\",\"version\":\"0.9.7\"}$" \
      "$work/driver.log" || fail "the start-up check did not refuse the build"
    stays
    echo "self-update: a build that cannot load was never installed; 0.9.6 (pid $old_pid) runs" ;;
  no-claim | dies-after-claim | detach-version | detach-launch)
    start_old
    refused "the new version did not start"
    stays
    echo "self-update: $case: the build did not prove itself and is gone; 0.9.6 (pid $old_pid) runs" ;;
  quit-no-claim | quit-dies-after-claim)
    stage_and_quit 0.9.7
    # The next launch runs the old build, which tries the staged one and stays.
    start_old
    refused "the new version did not start"
    stays
    echo "self-update: $case: quit after staging; the next launch ran 0.9.6 (pid $old_pid)"
    if [ "$case" = quit-no-claim ]; then
      # A fixed build, staged the same way: the launch after it runs it.
      kill -TERM "$old_pid"
      status=0
      wait "$old_pid" || status=$?
      [ "$status" = 0 ] || fail "the old process ended with status $status on SIGTERM"
      publish 0.9.8 "$driver"
      stage_and_quit 0.9.8
      start_old
      updated_to 0.9.8
      echo "self-update: then 0.9.8, staged and quit, ran at the next launch (pid $new_pid)"
    fi ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
