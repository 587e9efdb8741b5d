// Small RTP and RTCP packets for the transport tests (the packet model itself lives
// elsewhere; these only need to be well formed).
#pragma once

#include <cstdint>
#include <vector>

namespace orvy::rtc::test {

inline std::vector<uint8_t> MakeRtp(uint16_t seq, uint32_t ssrc = 0x11223344, uint8_t payload_type = 111,
                                      size_t payload = 40) {
  std::vector<uint8_t> p = {0x80, payload_type, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            0, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 7 + seq));
  return p;
}

// A receiver report with no report blocks.
inline std::vector<uint8_t> MakeReceiverReport(uint32_t ssrc = 0x55667788) {
  return {0x80, 201, 0, 1, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
          static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
}

}  // namespace orvy::rtc::test
