#!/usr/bin/env bash
# The Secret Service store against a real gnome-keyring on a private D-Bus session,
# read back with secret-tool, which knows nothing of our code.
#   keyring_test.sh <session_driver>     (runs itself again under dbus-run-session)
set -euo pipefail
driver=$1
if [ -z "${ORVY_KEYRING_SESSION:-}" ]; then
  export ORVY_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A throw-away home: the keyring files land here, never in the user's keyrings.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
unset XDG_RUNTIME_DIR
printf 'throw-away password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
lookup() { secret-tool lookup xdg:schema se.quillmoor.orvy.Session environment "$1"; }

"$driver" keyring put production tok-prod-1 || fail "put production"
"$driver" keyring put staging tok-staging || fail "put staging"
[ "$(lookup production)" = tok-prod-1 ] || fail "secret-tool does not see the production token"
[ "$(lookup staging)" = tok-staging ] || fail "secret-tool does not see the staging token"

# Replacing keeps one item per environment.
"$driver" keyring put production tok-prod-2 || fail "replace production"
[ "$(lookup production)" = tok-prod-2 ] || fail "the token was not replaced"
[ "$(secret-tool search --all xdg:schema se.quillmoor.orvy.Session environment production 2>&1 | grep -c '^secret = ')" = 1 ] \
  || fail "more than one production item"

# An item written by another program under our schema is what we read.
printf 'from-outside' | secret-tool store --label=x xdg:schema se.quillmoor.orvy.Session environment other
[ "$("$driver" keyring get other)" = from-outside ] || fail "get does not read the item"
# ...but an item with the same attribute under another schema is not ours.
printf 'foreign' | secret-tool store --label=x xdg:schema org.example.Other environment foreign
set +e; "$driver" keyring get foreign; rc=$?; set -e
[ "$rc" = 3 ] || fail "a foreign schema's item was read (rc $rc)"

"$driver" keyring remove production || fail "remove"
if lookup production >/dev/null 2>&1; then fail "the item is still there after remove"; fi
"$driver" keyring remove production || fail "removing a missing item must succeed"
[ "$(lookup staging)" = tok-staging ] || fail "remove touched another environment"

# A sign-in through Core: the token is in the keyring, the settings file only names the server.
export ORVY_CONFIG_DIR=$work/cfg
token=$("$driver" sign-in) || fail "sign-in"
[ -n "$token" ] || fail "no token printed"
[ "$(lookup production)" = "$token" ] || fail "secret-tool does not see the signed-in token"
grep -q '"server_url": "http://127.0.0.1:' "$ORVY_CONFIG_DIR/config.json" || fail "config.json lacks the server"
if grep -q -e "$token" -e '"token"' "$ORVY_CONFIG_DIR/config.json"; then fail "config.json holds the token"; fi
[ "$(stat -c %a "$ORVY_CONFIG_DIR/config.json")" = 600 ] || fail "config.json is not 0600"
[ "$(stat -c %a "$ORVY_CONFIG_DIR")" = 700 ] || fail "the settings folder is not 0700"
[ "$("$driver" load | cut -d' ' -f2)" = token ] || fail "a new run does not find the token"

# A settings file of the older form: its tokens move into the keyring and out of the file.
cat >"$ORVY_CONFIG_DIR/config.json" <<JSON
{"server_url":"https://old.example","token":"older-prod","tests":{"staging":{"server_url":"https://s.example","token":"older-staging"}}}
JSON
[ "$("$driver" load)" = "https://old.example token" ] || fail "the older file did not load"
[ "$(lookup production)" = older-prod ] || fail "the older production token did not move"
[ "$(lookup staging)" = older-staging ] || fail "the older staging token did not move"
if grep -q -e older-prod -e older-staging -e '"token"' "$ORVY_CONFIG_DIR/config.json"; then
  fail "config.json still holds the older tokens"
fi

# No Secret Service at all: the token is kept nowhere, one line says so, and the line
# does not carry the token. An older file keeps its token until a store takes it.
rm -rf "$ORVY_CONFIG_DIR"
set +e
token=$(DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus "$driver" sign-in 2>"$work/log")
rc=$?
set -e
[ "$rc" = 0 ] || fail "sign-in without a Secret Service failed: $(cat "$work/log")"
[ "$(grep -c 'will not survive a restart' "$work/log")" = 1 ] || fail "expected one warning line: $(cat "$work/log")"
if grep -q -e "$token" "$work/log" "$ORVY_CONFIG_DIR/config.json"; then fail "the token leaked"; fi
cat >"$ORVY_CONFIG_DIR/config.json" <<JSON
{"server_url":"https://old.example","token":"older-prod"}
JSON
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus "$driver" load >/dev/null 2>&1
grep -q '"token": "older-prod"' "$ORVY_CONFIG_DIR/config.json" || fail "the older token was lost"

echo "keyring test passed"
