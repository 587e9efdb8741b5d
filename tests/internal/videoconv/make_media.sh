#!/bin/sh
# Makes the container fixtures with ffmpeg: 320x240, half a second each.
#   make_media.sh OUTDIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"
f() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
v="-f lavfi -i testsrc=size=320x240:rate=25:duration=0.5"
a="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5"
x264="-c:v libx264 -preset ultrafast -pix_fmt yuv420p"

f $v $a $x264 -profile:v high -c:a aac high_aac_tail.mp4
f $v $x264 -profile:v baseline -an baseline.mp4
f $v -c:v libx264 -preset ultrafast -profile:v high10 -pix_fmt yuv420p10le -an high10.mp4
f $v -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 -an hevc_hvc1.mp4
f $v -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hev1 -an hevc_hev1.mp4
f $v $a -c:v prores_ks -c:a pcm_s16le prores.mov
f $v $a $x264 -profile:v high -c:a ac3 ac3.mp4
f $v $a $x264 -profile:v high -c:a libopus opus.mp4
f $v $a $x264 -profile:v main -c:a libmp3lame mp3.mov
f $v $v -map 0:v -map 1:v -c:v:0 libx265 -x265-params log-level=error -tag:v:0 hvc1 -c:v:1 libx264 -preset ultrafast \
  -pix_fmt yuv420p -profile:v:1 high -disposition:v:0 0 -disposition:v:1 default two_video.mp4
f $v $x264 -profile:v high -an -movflags +faststart no_sound.mp4
f $v $a -c:v libvpx -deadline realtime -c:a libopus clip.webm
f $v $a $x264 -c:a aac clip.mkv
f $v $a -c:v mpeg4 -c:a libmp3lame clip.avi
f $v $a -c:v wmv2 -c:a wmav2 clip.asf
