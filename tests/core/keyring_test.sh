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

echo "keyring test passed"
