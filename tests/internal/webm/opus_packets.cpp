/*
 * Makes test packets by running a generated signal through a libopus encoder. Make builds the
 * encoder for 48 kHz input; EncodePackets feeds one encoder frame after frame, while Lookahead
 * only asks a fresh one for its delay. A failure to create the encoder or to encode aborts the
 * process.
 */
#include "opus_packets.h"

#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

namespace orvy::webm::testing {
namespace {

struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using Encoder = std::unique_ptr<OpusEncoder, EncoderFree>;

Encoder Make(const EncodeOptions& o) {
  int err = 0;
  Encoder e(opus_encoder_create(48000, o.channels, o.application, &err));
  if (err != OPUS_OK) std::abort();
  opus_encoder_ctl(e.get(), OPUS_SET_BITRATE(o.bitrate));
  opus_encoder_ctl(e.get(), OPUS_SET_COMPLEXITY(o.complexity));
  return e;
}

}  // namespace

std::vector<Packet> EncodePackets(int count, const EncodeOptions& o) {
  Encoder e = Make(o);
  // The fixed seed gives each call the same noise, so equal options give equal input to the
  // encoder.
  std::mt19937 noise(7);
  std::normal_distribution<float> hiss(0.0f, 300.0f);
  std::vector<opus_int16> pcm(static_cast<size_t>(o.frame_samples) * o.channels);
  std::vector<Packet> packets;
  int64_t t = 0;
  for (int i = 0; i < count; ++i) {
    // t runs on across packets, so the tone does not jump at a frame boundary.
    for (int s = 0; s < o.frame_samples; ++s, ++t) {
      // A tone that comes and goes, so both loud and quiet packets occur.
      float gain = 0.5f + 0.5f * std::sin(2 * M_PI * t / 48000.0 * 0.7);
      for (int c = 0; c < o.channels; ++c) {
        float v = gain * 8000.0f * std::sin(2 * M_PI * t * (330.0 + 110.0 * c) / 48000.0) +
                  hiss(noise);
        // Channels are interleaved. The tone peaks at 8000, which leaves the noise ample room
        // below 32767.
        pcm[static_cast<size_t>(s) * o.channels + c] = static_cast<opus_int16>(v);
      }
    }
    Packet out(4000);
    int n = opus_encode(e.get(), pcm.data(), o.frame_samples, out.data(),
                        static_cast<opus_int32>(out.size()));
    if (n < 0) std::abort();
    // opus_encode returns how many of the 4000 bytes it used.
    out.resize(n);
    packets.push_back(std::move(out));
  }
  return packets;
}

int Lookahead(const EncodeOptions& o) {
  Encoder e = Make(o);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(e.get(), OPUS_GET_LOOKAHEAD(&lookahead));
  return lookahead;
}

}  // namespace orvy::webm::testing
