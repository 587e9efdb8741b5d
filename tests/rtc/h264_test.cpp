/*
 * Tests H.264 in both directions: finding start codes and splitting Annex B data into units,
 * turning units into RTP payloads, joining payloads back into an access unit, and numbering and
 * stamping the packets. AnnexB builds the inputs, while Split and PayloadAll copy what the
 * callbacks hand out so that it can be compared. A payloader holds parameter sets over from one
 * call to the next, so the order of calls on one instance matters.
 */
#include <gtest/gtest.h>

#include <random>

#include "rtc/h264_depacketizer.h"
#include "rtc/h264_payloader.h"
#include "rtc/rtp_packetizer.h"

namespace orvy::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Split(const Bytes& in) {
  std::vector<Bytes> out;
  ForEachAnnexBUnit(in, [&](std::span<const uint8_t> u) { out.emplace_back(u.begin(), u.end()); });
  return out;
}

// Puts a four-byte start code before each unit, the same form the depacketizer writes, so a round
// trip can be compared byte for byte.
Bytes AnnexB(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

struct Payload {
  Bytes bytes;
  bool marker;
  bool operator==(const Payload&) const = default;
};

// The payloader is taken by reference because its held parameter sets must carry over between
// calls.
std::vector<Payload> PayloadAll(H264Payloader& p, const Bytes& au) {
  std::vector<Payload> out;
  p.Payload(au, [&](std::span<const uint8_t> b, bool m) { out.push_back({{b.begin(), b.end()}, m}); });
  return out;
}

TEST(H264, SplitsAtThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> units;
  };
  // Where four zeros precede the 01, the start code takes three and the first stays with the unit
  // before: 65 00 00 00 00 01 41 gives {65 00} and {41}.
  std::vector<Case> cases = {
      {"none", {1, 2, 3}, {}},
      {"leading bytes dropped", {9, 9, 0, 0, 1, 0x67, 1}, {{0x67, 1}}},
      {"three and four", {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0xAA}, {{0x09, 0xF0}, {0x67, 0xAA}}},
      {"only one zero cut", {0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41}, {{0x65, 0}, {0x41}}},
      {"empty unit", {0, 0, 1, 0, 0, 1, 0x41}, {{}, {0x41}}},
      {"ends with start code", {0, 0, 0, 1, 0x41, 0, 0, 1}, {{0x41}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.in), c.units) << c.name;
}

// The scanner skips 128-, 64- and 16-byte blocks without a zero pair: start codes on and
// across every block edge, near the end, and zero runs that are no start code, against a
// plain scan.
TEST(H264, FindsEveryStartCodeAcrossBlockEdges) {
  // The reference scan returns the size when nothing is found, as FindStartCode must.
  auto plain = [](const Bytes& d, size_t from) {
    for (size_t i = from; i + 3 <= d.size(); ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    }
    return d.size();
  };
  std::mt19937 rng(7);
  // Most sizes lie one to three bytes past a block or a sum of blocks, such as 82 = 64 + 16 + 2,
  // where a scan passes from blocks to the tail. 3 is the smallest size that can hold a start
  // code.
  for (size_t size : {3, 17, 18, 19, 34, 65, 66, 67, 82, 129, 130, 131, 200, 259, 300}) {
    for (size_t at = 0; at + 3 <= size; ++at) {
      Bytes d(size);
      // Values run from 2 to 255, so the planted pair is the only place with a zero or a 01.
      for (auto& b : d) b = uint8_t(2 + rng() % 254);
      d[at] = d[at + 1] = 0;
      d[at + 2] = (at % 3 == 0) ? 2 : 1;  // every third one a zero pair without the 01
      // Starting at at + 1 leaves the first zero behind, so the planted code no longer counts and
      // the size is expected.
      for (size_t from : {size_t(0), at, at + 1}) {
        ASSERT_EQ(FindStartCode(d, from), plain(d, from)) << "size " << size << " at " << at << " from " << from;
      }
    }
  }
}

// A zero pair that is no start code does not hide a start code after it in the same block.
TEST(H264, FindsTheStartCodeAfterAZeroPairInItsBlock) {
  for (size_t decoy : {0, 5, 30, 31, 100}) {
    for (size_t gap : {1, 2, 3, 17, 26}) {
      Bytes d(400, 0x55);
      d[decoy] = d[decoy + 1] = 0;
      d[decoy + 2] = 2;
      // The gap is at least 1, so the real start code does not overwrite the decoy's 02. Decoy 0
      // with gap 1 gives 00 00 02 00 00 01 and a result of 3.
      size_t at = decoy + 2 + gap;
      d[at] = d[at + 1] = 0;
      d[at + 2] = 1;
      EXPECT_EQ(FindStartCode(d, 0), at) << "decoy " << decoy << " gap " << gap;
    }
  }
}

TEST(H264, AggregatesParameterSetsAndDropsDelimitersAndFiller) {
  H264Payloader p(1188);
  Bytes sps = {0x67, 0x42, 0xC0, 0x1F}, pps = {0x68, 0xCE, 0x3C, 0x80};
  Bytes idr = {0x65, 0x88, 0x80, 0x10}, filler = {0x0C, 0xFF, 0xFF};
  auto out = PayloadAll(p, AnnexB({{0x09, 0xF0}, sps, pps, idr, filler}));
  // 0x78 is an aggregation packet (type 24), with a two-byte size before each set. The filler
  // after the IDR slice yields no payload, so the slice carries the marker.
  Bytes stap = {0x78, 0, 4, 0x67, 0x42, 0xC0, 0x1F, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
  EXPECT_EQ(out, (std::vector<Payload>{{stap, false}, {idr, true}}));
}

TEST(H264, ParameterSetsAtTheEndWaitForTheNextAccessUnit) {
  H264Payloader p(1188);
  Bytes sps = {0x67, 1}, pps = {0x68, 2}, slice = {0x41, 3};
  EXPECT_TRUE(PayloadAll(p, AnnexB({sps, pps})).empty());
  auto out = PayloadAll(p, AnnexB({slice}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes, (Bytes{0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 2}));
  EXPECT_EQ(out[1], (Payload{slice, true}));
  // A slice followed by parameter sets: the marker stays on the slice.
  out = PayloadAll(p, AnnexB({slice, sps}));
  EXPECT_EQ(out, (std::vector<Payload>{{slice, true}}));
}

TEST(H264, FragmentsUnitsAboveTheLimit) {
  // A fragment spends two bytes on headers, so a limit of 10 leaves 8 for the body.
  H264Payloader p(10);
  Bytes idr = {0x65};
  for (int i = 0; i < 20; ++i) idr.push_back(uint8_t(i + 1));  // 21 bytes: 20 after the header
  auto out = PayloadAll(p, AnnexB({idr}));
  ASSERT_EQ(out.size(), 3u);  // 8 + 8 + 4 bytes of body
  // 0x7C keeps the unit's importance bits with type 28. The second byte carries the unit's type 5
  // plus a start bit (0x85), neither bit (0x05) or an end bit (0x45). The unit's own 0x65 is not
  // sent, as these two bytes suffice to rebuild it.
  EXPECT_EQ(out[0].bytes, (Bytes{0x7C, 0x85, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(out[1].bytes, (Bytes{0x7C, 0x05, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(out[2].bytes, (Bytes{0x7C, 0x45, 17, 18, 19, 20}));
  EXPECT_FALSE(out[0].marker || out[1].marker);
  EXPECT_TRUE(out[2].marker);
}

TEST(H264, ParameterSetsTooLargeToAggregateGoAlone) {
  // Aggregated, the sets would need 1 + 2 + 5 + 2 + 3 = 13 bytes against a limit of 8, yet each
  // fits by itself.
  H264Payloader p(8);
  Bytes sps = {0x67, 1, 2, 3, 4}, pps = {0x68, 5, 6}, slice = {0x41, 7};
  auto out = PayloadAll(p, AnnexB({sps, pps, slice}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].bytes, sps);
  EXPECT_EQ(out[1].bytes, pps);
  EXPECT_EQ(out[2], (Payload{slice, true}));
}

// Units as the sealing side leaves them: never two zero bytes in a row, so no start code
// can appear inside, and never of type 9 or 12.
Bytes RandomUnit(std::mt19937& rng, size_t size, uint8_t type) {
  Bytes u = {uint8_t(0x60 | type)};
  std::uniform_int_distribution<int> byte(0, 255);
  while (u.size() < size) {
    uint8_t b = uint8_t(byte(rng));
    // A unit may still end in a single zero; splitting leaves that byte with its unit.
    if (b == 0 && u.back() == 0) b = 1;
    u.push_back(b);
  }
  return u;
}

TEST(H264, AccessUnitsSurvivePayloadingByteForByte) {
  std::mt19937 rng(7);
  // A limit of 3 leaves one body byte per fragment. At 20 the two sets would need 1 + 2 + 12 + 2 +
  // 5 = 22 bytes and go separately, while the larger limits aggregate them.
  for (size_t mtu : {3, 20, 1188, 1200}) {
    H264Payloader p(mtu);
    for (int round = 0; round < 40; ++round) {
      std::vector<Bytes> units;
      if (round % 5 == 0) {
        units.push_back(RandomUnit(rng, 12, kNalSps));
        units.push_back(RandomUnit(rng, 5, kNalPps));
        units.push_back(RandomUnit(rng, 1 + rng() % 20000, kNalIdrSlice));
      } else {
        units.push_back(RandomUnit(rng, 6, 6));  // SEI
        // The bound is drawn again on each pass, so the loop makes between one and three slices.
        for (int s = 0; s < 1 + int(rng() % 3); ++s) units.push_back(RandomUnit(rng, 1 + rng() % 3000, kNalSlice));
      }
      Bytes au = AnnexB(units);
      std::vector<Bytes> payloads;
      bool marker_last = false;
      p.Payload(au, [&](std::span<const uint8_t> b, bool m) {
        EXPECT_LE(b.size(), mtu);
        payloads.emplace_back(b.begin(), b.end());
        marker_last = m;
      });
      EXPECT_TRUE(marker_last);
      std::vector<std::span<const uint8_t>> spans(payloads.begin(), payloads.end());
      auto back = DepacketizeH264(spans);
      ASSERT_TRUE(back.ok()) << back.error().text();
      ASSERT_EQ(*back, au) << "mtu " << mtu << " round " << round;
    }
  }
}

TEST(H264, DepacketizerRejectsMalformedPayloads) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
  };
  // In fragment cases the second byte decides: 0xC5 sets start and end together, 0x9C names type
  // 28 inside a fragment, and 0x41 continues a type 5 unit as type 1.
  std::vector<Case> cases = {
      {"empty payload", {{}}},
      {"fragment without start", {{0x7C, 0x05, 1}}},
      {"fragment start and end", {{0x7C, 0xC5, 1}}},
      {"fragment header cut", {{0x7C}}},
      {"fragment of a fragment", {{0x7C, 0x9C, 1}}},
      {"second start", {{0x7C, 0x85, 1}, {0x7C, 0x85, 2}}},
      {"type changes mid unit", {{0x7C, 0x85, 1}, {0x7C, 0x41, 2}}},
      {"unit inside a fragment", {{0x7C, 0x85, 1}, {0x41, 2}}},
      {"fragment left open", {{0x7C, 0x85, 1}}},
      {"empty aggregation", {{0x78}}},
      {"aggregation size cut", {{0x78, 0}}},
      {"aggregation zero size", {{0x78, 0, 0, 0, 1, 0x41}}},
      {"aggregation overrun", {{0x78, 0, 5, 0x41, 1}}},
      {"stap-b", {{0x79, 0, 0, 0, 1, 0x41}}},
      {"fu-b", {{0x7D, 0x85, 0, 1, 2}}},
      {"reserved 0", {{0x00, 1}}},
      {"reserved 30", {{0x1E, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const uint8_t>> spans(c.payloads.begin(), c.payloads.end());
    EXPECT_FALSE(DepacketizeH264(spans).ok()) << c.name;
    Bytes out = {9, 9};  // a reused buffer keeps what it held
    // In cases such as the second start, the first payload is accepted before the error, so its
    // output has to be taken back as well.
    EXPECT_FALSE(DepacketizeH264(spans, out).ok()) << c.name;
    EXPECT_EQ(out, (Bytes{9, 9})) << c.name;
  }
}

TEST(H264, DepacketizerRecoversAfterAnError) {
  H264Depacketizer d;
  Bytes out;
  ASSERT_TRUE(d.Push(Bytes{0x7C, 0x85, 1}, out).ok());
  EXPECT_TRUE(d.InFragment());
  // A whole unit inside an open fragment is an error that also drops the fragment, so the same
  // bytes are accepted on the next Push.
  EXPECT_FALSE(d.Push(Bytes{0x41, 2}, out).ok());
  EXPECT_FALSE(d.InFragment());
  out.clear();
  ASSERT_TRUE(d.Push(Bytes{0x41, 2}, out).ok());
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x41, 2}));
}

TEST(RtpPacketizer, NumbersStampsAndMarks) {
  // With a limit of 4, the five bytes after the unit header travel as 2 + 2 + 1, which makes three
  // packets.
  RtpPacketizer video(std::make_unique<H264Payloader>(4), 0xABCD, 102, 65535, 4294967000u);
  Bytes au = AnnexB({{0x41, 1, 2, 3, 4, 5}});
  auto packets = video.Packetize(au, 3000);
  ASSERT_EQ(packets.size(), 3u);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].header.ssrc, 0xABCDu);
    EXPECT_EQ(packets[i].header.payload_type, 102);
    // The sequence number wraps within the frame: 65535, 0, 1.
    EXPECT_EQ(packets[i].header.sequence_number, uint16_t(65535 + i));
    EXPECT_EQ(packets[i].header.timestamp, 4294967000u);
    EXPECT_EQ(packets[i].header.marker, i == 2);
  }
  // The timestamp wraps modulo 2^32 too: 4294967000 + 3000 becomes 2704.
  EXPECT_EQ(video.next_timestamp(), uint32_t(4294967000u + 3000));

  RtpPacketizer audio(std::make_unique<OpusPayloader>(), 1, 111, 7, 0);
  EXPECT_TRUE(audio.Packetize(Bytes{}, 960).empty()) << "an empty frame still moves the clock";
  // 20000 microseconds at 48 kHz are 960 ticks. The empty frame before used up 960 ticks but no
  // sequence number, so this packet has number 7 and timestamp 960.
  auto a = audio.Packetize(Bytes{0xFC, 1, 2}, DurationTicks(20000, 48000));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].header.sequence_number, 7);
  EXPECT_EQ(a[0].header.timestamp, 960u);
  EXPECT_FALSE(a[0].header.marker);
  EXPECT_EQ(a[0].payload, (Bytes{0xFC, 1, 2}));
  EXPECT_EQ(audio.next_timestamp(), 1920u);
}

}  // namespace
}  // namespace orvy::rtc
