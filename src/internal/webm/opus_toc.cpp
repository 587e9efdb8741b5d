// Durations from the Opus table of contents (RFC 6716, section 3.1).
#include <algorithm>

#include "internal/webm/webm.h"

namespace orvy::webm {
namespace {

// The longest packet Opus allows: 120 ms at 48 kHz.
constexpr int kMaxSamples = 5760;

int FrameSamples(int config) {
  if (config < 12) {  // SILK: 10, 20, 40, 60 ms
    static constexpr int kSilk[] = {480, 960, 1920, 2880};
    return kSilk[config % 4];
  }
  if (config < 16) return config % 2 == 0 ? 480 : 960;  // hybrid: 10, 20 ms
  static constexpr int kCelt[] = {120, 240, 480, 960};  // CELT: 2.5, 5, 10, 20 ms
  return kCelt[config % 4];
}

}  // namespace

Result<int> Samples(std::span<const uint8_t> packet) {
  if (packet.empty()) return Error(kNotOpus);
  int count = 0;
  switch (packet[0] & 3) {
    case 0: count = 1; break;
    case 1:
    case 2: count = 2; break;
    default:
      if (packet.size() < 2) return Error(kNotOpus);
      count = packet[1] & 0x3F;
  }
  int samples = count * FrameSamples(packet[0] >> 3);
  if (count == 0 || samples > kMaxSamples) return Error(kNotOpus);
  return samples;
}

Result<int64_t> Length(int /*channels*/, uint16_t pre_skip, uint32_t /*sample_rate*/,
                       std::span<const Packet> packets) {
  int64_t total = 0;
  for (const Packet& p : packets) {
    Result<int> n = Samples(p);
    if (!n) return n.error();
    total += *n;
  }
  return std::max<int64_t>(total - pre_skip, 0) * 1000 / 48000;
}

}  // namespace orvy::webm
