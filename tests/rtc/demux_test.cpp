#include <gtest/gtest.h>

#include <vector>

#include "rtc/dtls_srtp_demux.h"

namespace orvy::rtc {
namespace {

TEST(ClassifyDatagram, FirstAndSecondByte) {
  struct Case {
    std::vector<uint8_t> bytes;
    DatagramKind want;
  };
  const Case cases[] = {
      {{}, DatagramKind::unknown},
      {{0x00, 0x01}, DatagramKind::stun},
      {{0x03}, DatagramKind::stun},
      {{0x04}, DatagramKind::unknown},
      {{16}, DatagramKind::zrtp},
      {{20, 0xFE}, DatagramKind::dtls},   // change cipher spec
      {{22, 0xFE}, DatagramKind::dtls},   // handshake
      {{63}, DatagramKind::dtls},
      {{64}, DatagramKind::turn_channel},
      {{79}, DatagramKind::turn_channel},
      {{80}, DatagramKind::unknown},
      {{127}, DatagramKind::unknown},
      {{0x80}, DatagramKind::unknown},          // too short to tell RTP from RTCP
      {{0x80, 111}, DatagramKind::rtp},         // Opus
      {{0x80, 111 | 0x80}, DatagramKind::rtp},  // Opus with the marker
      {{0x80, 0x80 | 63}, DatagramKind::rtp},   // marker + payload type 63
      {{0x80, 0x80 | 96}, DatagramKind::rtp},   // marker + payload type 96
      {{0x80, 192}, DatagramKind::rtcp},        // FIR (old)
      {{0x81, 200}, DatagramKind::rtcp},        // SR
      {{0x81, 201}, DatagramKind::rtcp},        // RR
      {{0x8F, 205}, DatagramKind::rtcp},        // transport feedback
      {{0x81, 206}, DatagramKind::rtcp},        // PLI
      {{0x80, 223}, DatagramKind::rtcp},
      {{0x80, 224}, DatagramKind::rtp},
      {{191, 200}, DatagramKind::rtcp},
      {{192, 200}, DatagramKind::unknown},
      {{0xFF, 0xFF}, DatagramKind::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyDatagram(c.bytes), c.want) << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

}  // namespace
}  // namespace orvy::rtc
