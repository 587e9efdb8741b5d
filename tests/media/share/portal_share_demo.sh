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
distinct=$(ffmpeg -v error -i "$out/share.h264" -f framemd5 - | grep -v '^#' | awk -F, '{print $6}' | sort -u | wc -l)
echo "recorded ${width}x${height}, $frames pictures, $distinct different"
# The producer's pattern moves at 30 pictures a second, but how many of them a loaded machine
# encodes in two seconds is down to the scheduler (3 seen at a load of 23): a moving stream is
# one with two different pictures, however many there are.
[ "$width" = 1280 ] && [ "$height" = 720 ] && [ "$distinct" -ge 2 ]
