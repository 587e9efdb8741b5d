#!/bin/sh
# Makes the container fixtures with ffmpeg: 320x240, half a second each, all from one run
# of ffmpeg (its start-up costs more than these encodes).
#   make_media.sh OUTDIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"
v="-map 0:v"
a="-map 1:a"
x264="-c:v libx264 -preset ultrafast -pix_fmt yuv420p"
x265="-c:v libx265 -preset ultrafast -x265-params log-level=error"

ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=25:duration=0.5 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 \
  $v $a $x264 -profile:v high -c:a aac high_aac_tail.mp4 \
  $v $x264 -profile:v baseline baseline.mp4 \
  $v -c:v libx264 -preset ultrafast -profile:v high10 -pix_fmt yuv420p10le high10.mp4 \
  $v $x265 -tag:v hvc1 hevc_hvc1.mp4 \
  $v $x265 -tag:v hev1 hevc_hev1.mp4 \
  $v $a -c:v prores_ks -c:a pcm_s16le prores.mov \
  $v $a $x264 -profile:v high -c:a ac3 ac3.mp4 \
  $v $a $x264 -profile:v high -c:a libopus opus.mp4 \
  $v $a $x264 -profile:v main -c:a libmp3lame mp3.mov \
  $v $v -c:v:0 libx265 -x265-params log-level=error -tag:v:0 hvc1 -c:v:1 libx264 -preset ultrafast \
    -pix_fmt yuv420p -profile:v:1 high -disposition:v:0 0 -disposition:v:1 default two_video.mp4 \
  $v $x264 -profile:v high -movflags +faststart no_sound.mp4 \
  $v $a -c:v libvpx -deadline realtime -c:a libopus clip.webm \
  $v $a $x264 -c:a aac clip.mkv \
  $v $a -c:v mpeg4 -c:a libmp3lame clip.avi \
  $v $a -c:v wmv2 -c:a wmav2 clip.asf
