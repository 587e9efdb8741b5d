#!/usr/bin/env bash
# Makes the 18 cue sounds into OUT_DIR: 48 kHz mono 16-bit WAV files of whole 20 ms frames,
# tones and shaped noise synthesised by sox. -R keeps the bytes the same on every run and
# -D leaves out dither, so a rebuild embeds the same sounds.
#   make_cues.sh OUT_DIR
set -euo pipefail
out=${1:?usage: make_cues.sh OUT_DIR}
mkdir -p "$out"

# NAME SAMPLES then sox's synth arguments and effects.
cue() {
  local name=$1 samples=$2
  shift 2
  sox -R -D -n -r 48000 -c 1 -b 16 "$out/$name.part.wav" synth "${samples}s" "$@"
  local got
  got=$(soxi -s "$out/$name.part.wav")
  if [ "$got" -ne "$samples" ] || [ $((got % 960)) -ne 0 ]; then
    echo "make_cues: $name has $got samples, want $samples in whole 960-sample frames" >&2
    exit 1
  fi
  mv "$out/$name.part.wav" "$out/$name.wav"
}

# NAME SAMPLES then sox's synth arguments and effects, made to loop without a seam: the
# sound is made a second longer, and that second is cross-faded into its head (equal power),
# so the last sample leads into the first as the sound itself would have gone on.
loop_cue() {
  local name=$1 samples=$2 fade=48000
  shift 2
  local part="$out/$name.parts"
  mkdir -p "$part"
  sox -R -D -n -r 48000 -c 1 -b 16 "$part/long.wav" synth "$((samples + fade))s" "$@"
  sox -R -D "$part/long.wav" "$part/head.wav" trim 0 "${fade}s" fade q "${fade}s"
  sox -R -D "$part/long.wav" "$part/tail.wav" trim "${samples}s" "${fade}s" fade q 0 "${fade}s" "${fade}s"
  sox -R -D -m -v 1 "$part/head.wav" -v 1 "$part/tail.wav" "$part/seam.wav"
  sox -R -D "$part/long.wav" "$part/body.wav" trim "${fade}s" "$((samples - fade))s"
  sox -R -D "$part/seam.wav" "$part/body.wav" "$out/$name.part.wav"
  rm -rf "$part"
  local got
  got=$(soxi -s "$out/$name.part.wav")
  if [ "$got" -ne "$samples" ] || [ $((got % 960)) -ne 0 ]; then
    echo "make_cues: $name has $got samples, want $samples in whole 960-sample frames" >&2
    exit 1
  fi
  mv "$out/$name.part.wav" "$out/$name.wav"
}

# Rising for what begins, falling for what ends.
cue join         21120 sine 520-780  fade q 0.01 -0 0.12 gain -9
cue leave        21120 sine 780-520  fade q 0.01 -0 0.12 gain -9
cue share        26880 square 440-880 gain -14 lowpass 2000 fade q 0.01 -0 0.16
cue unshare      26880 square 880-440 gain -14 lowpass 2000 fade q 0.01 -0 0.16
cue mute          6720 sine 600 fade h 0.005 -0 0.05 gain -10
cue unmute        6720 sine 900 fade h 0.005 -0 0.05 gain -10
cue deafen       10560 sine 700-350 fade h 0.005 -0 0.08 gain -10
cue undeafen     10560 sine 350-700 fade h 0.005 -0 0.08 gain -10
cue viewer_join  21120 triangle 660-990 fade q 0.01 -0 0.15 gain -10
cue viewer_leave 21120 triangle 990-660 fade q 0.01 -0 0.15 gain -10
cue message      24960 sine 1040 sine 1560 remix - fade q 0.005 -0 0.3 gain -12
cue chat         14400 sine 1320 fade q 0.005 -0 0.2 gain -14
# The fire screens: shaped noise, longer and brighter with each level of the fire.
cue kindle       48000 brownnoise lowpass 900 tremolo 6 40 fade q 0.1 -0 0.4 gain -6
cue stoke        52800 pinknoise lowpass 1400 tremolo 4 50 fade q 0.05 -0 0.5 gain -12
cue flame1       57600 pinknoise bandpass 700 400h fade q 0.2 -0 0.5 gain -8
cue flame2       72000 pinknoise bandpass 900 600h fade q 0.2 -0 0.6 gain -8
cue flame3       86400 pinknoise bandpass 1100 800h fade q 0.2 -0 0.7 gain -8
# Loops: no fades, the engine fades it in and out.
loop_cue hearth      768000 brownnoise lowpass 500 tremolo 0.5 30 gain -8
