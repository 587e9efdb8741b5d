// Sealed Opus of 32 remote voices through the receive side (open, the loss rules, the
// track's decoder, the level and the hand-over to the mixer) beside the bare cost of the
// same packets: FrameCrypt::Open and opus_decode alone, in the same run. Goal: the receive
// side at most 1.25 times the bare cost.
//   build/bench/engine/bench_engine [seconds of voice per stream, default 10]
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "media/sealing/frame_crypt.h"
#include "media/audio/level.h"
#include "media/audio/opus_codec.h"
#include "media/audio/track_receive.h"

namespace {

using orvy::media::AudioReceive;
using orvy::media::DecodedFrame;
using orvy::media::FrameCodec;
using orvy::media::FrameCrypt;
using orvy::media::FrameKey;
using orvy::media::OpusPreset;
using orvy::media::TrackDecoder;
using orvy::media::VoiceDecoder;
using orvy::media::levelDB;
using Clock = std::chrono::steady_clock;

// MakePackets seals every voice's frames once, before any timing; Bare and Receive then each
// process that same list in the same order, and main divides their best times. Both build their
// keys and decoders before starting the clock. `sink` gathers their results so that the work stays
// observable.
constexpr int kVoices = 32;

std::map<uint32_t, FrameKey> Keys() {
  std::map<uint32_t, FrameKey> keys;
  // Leaf 0 is the receiver and leaves 1 to 32 are the voices, hence `<=`. Each key repeats the
  // byte leaf + 1, so leaf 32 gets 33, and both ends derive the same map without exchanging
  // anything.
  for (uint32_t leaf = 0; leaf <= kVoices; ++leaf) keys[leaf].fill(static_cast<uint8_t>(leaf + 1));
  return keys;
}

struct Packet {
  int voice;
  // The frame index cut to 16 bits: it wraps after 65,536 frames, about 22 minutes of voice.
  uint16_t seq;
  std::vector<uint8_t> sealed;
};

// Interleaved as they would arrive: one packet of every voice per 20 ms.
std::vector<Packet> MakePackets(int frames) {
  std::vector<Packet> out;
  // One sealer and one encoder per voice, since an Opus encoder carries state from frame to frame
  // and the streams must not mix.
  std::vector<std::unique_ptr<FrameCrypt>> senders;
  std::vector<std::shared_ptr<orvy::media::OpusEncoder>> encoders;
  for (int v = 0; v < kVoices; ++v) {
    senders.push_back(std::make_unique<FrameCrypt>());
    senders.back()->SetKeys(1, static_cast<uint32_t>(v + 1), Keys());
    encoders.push_back(*orvy::media::OpusEncoder::Make(OpusPreset::voice, 32000));
  }
  std::vector<int16_t> pcm(960);
  for (int f = 0; f < frames; ++f) {
    for (int v = 0; v < kVoices; ++v) {
      for (int i = 0; i < 960; ++i) {
        double t = double(f * 960 + i) / 48000;
        // Voice 0 hums at 200 Hz and voice 31 at 820 Hz. `t` runs from the start of the stream, so
        // the sine has no jump between frames.
        pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * (200 + 20 * v) * t));
      }
      auto enc = encoders[v]->encode(pcm);
      if (!enc.ok()) std::abort();
      std::vector<uint8_t> sealed = senders[v]->Seal(FrameCodec::whole, *enc);
      if (sealed.empty()) std::abort();
      out.push_back({v, static_cast<uint16_t>(f), std::move(sealed)});
    }
  }
  return out;
}

// A fresh receiver each pass: the replay window would refuse the packets of the last.
double Receive(const std::vector<Packet>& packets, int64_t& sink) {
  FrameCrypt crypt;
  crypt.SetKeys(1, 0, Keys());
  std::vector<std::unique_ptr<AudioReceive>> tracks;
  // Room for 960 stereo samples. The copy in the callback checks no bounds, so a frame handed over
  // may hold at most 1920 values.
  std::vector<int16_t> mixed(1920);
  for (int v = 0; v < kVoices; ++v) {
    auto dec = TrackDecoder::New(false, [](int ch) -> orvy::Result<std::unique_ptr<VoiceDecoder>> {
      auto d = orvy::media::OpusDecoder::Make(ch);
      if (!d.ok()) return d.error();
      return std::unique_ptr<VoiceDecoder>(std::move(*d));
    });
    tracks.push_back(std::make_unique<AudioReceive>(
        std::move(*dec),
        [&](const DecodedFrame& f, bool decoded) {
          if (decoded) sink += static_cast<int64_t>(levelDB(f.samples));
          std::copy(f.samples.begin(), f.samples.end(), mixed.begin());  // the mixer's copy
        },
        nullptr));
  }
  auto start = Clock::now();
  for (const Packet& p : packets) {
    auto opened = crypt.OpenFrom(p.sealed);
    // A refused packet would skip its decoding and make the pass look cheaper, so the run ends
    // instead.
    if (!opened.ok()) std::abort();
    sink += tracks[p.voice]->Packet(p.seq, opened->frame);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor for the ratio: one FrameCrypt and a plain mono libopus decoder per voice, with no loss
// rules, level or copy. The time is read before the decoders are destroyed, so teardown is not
// counted.
double Bare(const std::vector<Packet>& packets, int64_t& sink) {
  FrameCrypt crypt;
  crypt.SetKeys(1, 0, Keys());
  std::vector<::OpusDecoder*> decoders;
  for (int v = 0; v < kVoices; ++v) {
    int err = 0;
    decoders.push_back(opus_decoder_create(48000, 1, &err));
  }
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last; the packets here
  // decode to 960.
  std::vector<int16_t> pcm(5760);
  auto start = Clock::now();
  for (const Packet& p : packets) {
    auto opened = crypt.Open(p.sealed);
    if (!opened.ok()) std::abort();
    sink += opus_decode(decoders[p.voice], opened->data(), static_cast<int>(opened->size()), pcm.data(), 5760, 0);
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto* d : decoders) opus_decoder_destroy(d);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // 50 frames of 20 ms make a second, so the default 10 s gives 500 frames of 32 voices, 16,000
  // packets.
  std::vector<Packet> packets = MakePackets(seconds * 50);
  int64_t sink = 0;
  double receive = 1e9, bare = 1e9;
  // The two alternate so that a change in the machine's load touches both, and the minimum drops
  // the disturbed rounds.
  for (int round = 0; round < 5; ++round) {
    bare = std::min(bare, Bare(packets, sink));
    receive = std::min(receive, Receive(packets, sink));
  }
  double n = static_cast<double>(packets.size());
  std::printf("%d voices, %zu sealed Opus packets (%d s each), best of 5 rounds\n", kVoices, packets.size(), seconds);
  std::printf("bare Open + opus_decode: %8.2f us/packet\n", bare / n * 1e6);
  std::printf("receive side:            %8.2f us/packet\n", receive / n * 1e6);
  // Printing `sink` keeps the compiler from dropping the decoding as unused; the number itself
  // means nothing.
  std::printf("ratio: %.3f (goal <= 1.25)  [%lld]\n", receive / bare, static_cast<long long>(sink % 7));
  return 0;
}
