#include <opus/opus.h>

#include <gtest/gtest.h>

#include <set>

#include "internal/webm/webm.h"
#include "opus_packets.h"

namespace orvy::webm {
namespace {

// RFC 6716, Table 2: the frame duration of each configuration, in µs.
constexpr int kFrameMicros[32] = {
    10000, 20000, 40000, 60000,  // SILK-only NB
    10000, 20000, 40000, 60000,  // SILK-only MB
    10000, 20000, 40000, 60000,  // SILK-only WB
    10000, 20000,                // Hybrid SWB
    10000, 20000,                // Hybrid FB
    2500,  5000,  10000, 20000,  // CELT-only NB
    2500,  5000,  10000, 20000,  // CELT-only WB
    2500,  5000,  10000, 20000,  // CELT-only SWB
    2500,  5000,  10000, 20000,  // CELT-only FB
};

// What RFC 6716 section 3.2 allows: a frame count of at least 1 and at most 120 ms in all.
int Expected(int config, int frames) {
  int samples = frames * kFrameMicros[config] * 48 / 1000;
  return frames > 0 && samples <= 5760 ? samples : -1;
}

int Got(std::span<const uint8_t> packet) {
  Result<int> n = Samples(packet);
  if (!n) {
    EXPECT_EQ(n.error().text(), "not an Opus packet");
    return -1;
  }
  return *n;
}

TEST(Samples, EveryConfigurationAndCodeAsTheRfcTable) {
  for (int config = 0; config < 32; ++config) {
    for (int stereo = 0; stereo < 2; ++stereo) {
      const uint8_t toc = static_cast<uint8_t>(config << 3 | stereo << 2);
      SCOPED_TRACE(config);
      const uint8_t one[] = {toc, 0x11};
      EXPECT_EQ(Got(one), Expected(config, 1));
      const uint8_t cbr_two[] = {static_cast<uint8_t>(toc | 1), 0x11, 0x22};
      EXPECT_EQ(Got(cbr_two), Expected(config, 2));
      const uint8_t vbr_two[] = {static_cast<uint8_t>(toc | 2), 0x01, 0x11, 0x22};
      EXPECT_EQ(Got(vbr_two), Expected(config, 2));
      for (int count = 0; count < 64; ++count) {
        // The VBR and padding bits of the count byte do not change the count.
        for (uint8_t flags : {0x00, 0xC0}) {
          const uint8_t code3[] = {static_cast<uint8_t>(toc | 3),
                                   static_cast<uint8_t>(flags | count), 0x11};
          EXPECT_EQ(Got(code3), Expected(config, count)) << "count " << count;
        }
      }
    }
  }
}

TEST(Samples, BadPacketsAreNotOpus) {
  const std::vector<Packet> bad = {
      {},                // empty
      {0x4B},            // code 3 with no count byte
      {0x4B, 0x00},      // a count of 0
      {0x53, 0x04},      // 4 × 40 ms > 120 ms
      {0x1B, 0x03},      // 3 × 60 ms
  };
  for (const Packet& p : bad) EXPECT_EQ(Got(p), -1) << p.size();
}

// libopus' own reading of the same bytes: agreement wherever it finds a duration, and an
// error wherever it finds none (it counts a zero frame count as 0 samples).
void ExpectAsLibopus(std::span<const uint8_t> p) {
  int theirs = opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), 48000);
  EXPECT_EQ(Got(p), theirs > 0 ? theirs : -1)
      << "toc " << int(p[0]) << (p.size() > 1 ? " byte " + std::to_string(p[1]) : "");
}

TEST(Samples, AgreesWithLibopusOnEveryHeader) {
  for (int toc = 0; toc < 256; ++toc) {
    const uint8_t alone[] = {static_cast<uint8_t>(toc)};
    ExpectAsLibopus(alone);
    for (int second = 0; second < 256; ++second) {
      const uint8_t two[] = {static_cast<uint8_t>(toc), static_cast<uint8_t>(second)};
      ExpectAsLibopus(two);
    }
  }
}

TEST(Samples, AgreesWithLibopusOnRealPackets) {
  using testing::EncodeOptions;
  std::set<int> configs;
  for (int app : {OPUS_APPLICATION_VOIP, OPUS_APPLICATION_AUDIO,
                  OPUS_APPLICATION_RESTRICTED_LOWDELAY}) {
    for (int bitrate : {8000, 24000, 64000}) {
      for (int frame : {120, 240, 480, 960, 1920, 2880, 3840, 4800, 5760}) {
        for (int channels : {1, 2}) {
          EncodeOptions o{.channels = channels, .frame_samples = frame, .application = app,
                          .bitrate = bitrate, .complexity = 5};
          for (const Packet& p : testing::EncodePackets(3, o)) {
            ExpectAsLibopus(p);
            EXPECT_EQ(Got(p), frame);
            configs.insert(p[0] >> 3);
          }
        }
      }
    }
  }
  // The encoder really went through SILK, hybrid and CELT configurations.
  EXPECT_GE(*configs.rbegin(), 16);
  EXPECT_LT(*configs.begin(), 12);
  EXPECT_TRUE(configs.count(12) + configs.count(13) + configs.count(14) + configs.count(15) > 0);
}

TEST(Length, SumLessPreSkipInWholeMs) {
  const std::vector<Packet> one = {{0x48}};
  EXPECT_EQ(Length(1, 312, 48000, one).value(), 13);
  EXPECT_EQ(Length(2, 312, 16000, one).value(), 13);  // neither count nor rate enters
  EXPECT_EQ(Length(1, 2000, 48000, one).value(), 0);  // never below zero
  EXPECT_EQ(Length(1, 0, 48000, {}).value(), 0);
  const std::vector<Packet> full(45000, Packet{0x48});
  EXPECT_EQ(Length(1, 312, 48000, full).value(), 899993);
  const std::vector<Packet> broken = {{0x48}, {0x4B, 0x00}, {}};
  EXPECT_EQ(Length(1, 312, 48000, broken).error().text(), "not an Opus packet");
}

}  // namespace
}  // namespace orvy::webm
