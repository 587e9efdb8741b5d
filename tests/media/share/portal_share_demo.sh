#!/usr/bin/env bash
# share_demo in a session with the portal (run under tests/platform/portal/with_portal): the
# portal's listing, and a recording of the portal's stream that ffprobe reads back at the
# test producer's size.
#   portal_share_demo.sh SHARE_DEMO
set -euo pipefail
demo=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$demo" sources >"$out/sources"
grep -q '"id":"display:1"' "$out/sources"
grep -q '"id":"window:1"' "$out/sources"
"$demo" record display:1 2 "$out/share.h264"
read -r width height frames < <(ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames \
  -of csv=p=0 "$out/share.h264" | tr ',' ' ')
echo "recorded ${width}x${height}, $frames pictures"
# The producer sends 30 a second; a loaded machine encodes fewer in the two seconds (17 seen
# with the real-desktop test beside it), but a moving screen is more than a picture or two.
[ "$width" = 1280 ] && [ "$height" = 720 ] && [ "$frames" -ge 5 ]
