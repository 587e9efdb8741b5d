#!/usr/bin/env bash
# The "orvy" URL scheme end to end: the desktop entry is installed (into a scratch home),
# xdg-open finds it, and the link it opens reaches the running instance as a second launch.
set -euo pipefail
src=$1 demo=$2
work=$(mktemp -d)
trap 'kill "$first" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

"$src/src/platform/data/install-desktop-entry" "$demo"
[ "$(xdg-mime query default x-scheme-handler/orvy)" = se.quillmoor.orvy.desktop ] ||
  { echo "FAIL: xdg-mime does not name our entry"; exit 1; }
grep -qx "Exec=$(realpath "$demo") %u" "$XDG_DATA_HOME/applications/se.quillmoor.orvy.desktop" ||
  { echo "FAIL: the entry does not start the program"; exit 1; }

# The demo's own app id, as the entry starts it without options.
"$demo" > "$work/out" 2>&1 &
first=$!
for _ in $(seq 300); do grep -q '^report:' "$work/out" && break; sleep 0.1; done
grep -q '^report:' "$work/out" || { echo "FAIL: the first instance never came up"; cat "$work/out"; exit 1; }

xdg-open 'orvy://invite/abc'
for _ in $(seq 300); do grep -q '^second launch:' "$work/out" && break; sleep 0.1; done
line=$(grep '^second launch:' "$work/out" || true)
[ "$line" = "second launch: orvy://invite/abc" ] || { echo "FAIL: got '$line'"; cat "$work/out"; exit 1; }
kill -TERM "$first"
wait "$first"
echo "1 passed, 0 failed"
