/*
 * Checks the RTCP codec in both directions: structs are marshalled and parsed back, hand-written
 * bytes are parsed and marshalled again, and malformed input must fail on either side. One shared
 * list with a packet of each type feeds both the round-trip test and the test of which SSRCs a
 * packet concerns. The remaining tests pin down the numeric limits of the wire format, such as the
 * REMB mantissa and the 16-bit mask of a NACK pair.
 */
#include "rtc/rtcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace orvy::rtc {
namespace {

// The order of the returned list matters: DestinationSsrcs compares it by index with its own
// table, so a packet added here needs a row there.
std::vector<RtcpPacket> Everything() {
  SenderReport sr;
  sr.ssrc = 0x11111111;
  sr.ntp_time = 0xE8A1B2C3D4E5F607ull;
  sr.rtp_time = 90000;
  sr.packet_count = 10;
  sr.octet_count = 12000;
  // The LSR value 0xB2C3D4E5 is the middle 32 bits of the NTP time above, and a delay of 65536 is
  // one second. The negative loss count makes sign extension from 24 bits count.
  sr.reports.push_back({0x22222222, 25, -3, 70000, 12, 0xB2C3D4E5, 65536});
  ReceiverReport rr;
  rr.ssrc = 0x33333333;
  // The two blocks hold the largest and smallest loss totals that a signed 24-bit field can carry.
  rr.reports.push_back({0x44444444, 255, 0x7fffff, 1, 2, 3, 4});
  rr.reports.push_back({0x55555555, 0, -0x800000, 5, 6, 7, 8});
  SourceDescription sdes;
  sdes.chunks.push_back({0x11111111, {{kSdesCname, "orvy-cname"}, {kSdesTool, "t"}}});
  sdes.chunks.push_back({0x66666666, {}});
  Goodbye bye{{0x11111111, 0x77777777}, "leaving"};
  PictureLossIndication pli{0x11111111, 0x22222222};
  FullIntraRequest fir{0x11111111, 0, {{0x22222222, 4}, {0x88888888, 255}}};
  Remb remb{0x11111111, 1000000, {0x22222222, 0x99999999}};
  // This list wraps and needs two pairs: 1 and 3 lie 3 and 5 past 65534, giving mask 0x0014, while
  // 40 is too far away and starts a pair of its own.
  GenericNack nack{0x11111111, 0x22222222, GenericNack::PairsFor(std::vector<uint16_t>{65534, 1, 3, 40})};
  // The entries mix a lost packet with deltas of both wire sizes: 4 fits in one byte, while 900
  // and -2 need the signed two-byte form.
  std::vector<TwccArrival> arrivals = {{true, 4}, {false, 0}, {true, 900}, {true, -2}};
  TwccFeedback twcc = *BuildTwccFeedback(0x11111111, 0x22222222, 100, 77, 9, arrivals);
  return {sr, rr, sdes, bye, pli, fir, remb, nack, twcc};
}

TEST(Rtcp, CompoundRoundTripsEveryType) {
  auto packets = Everything();
  auto bytes = MarshalRtcp(packets);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto back = ParseRtcp(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_TRUE((*back)[i] == packets[i]) << "packet " << i;
}

// Fixed bytes catch an error that the encoder and decoder share, which a round trip would hide.
// The length field of each packet counts 32-bit words minus one, so the 12-byte PLI carries 2.
TEST(Rtcp, KnownWireBytes) {
  // REMB of 1 Mbit/s for one stream: exponent 2, mantissa 250000.
  std::vector<uint8_t> remb = {0x8F, 0xCE, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B',
                               0x01, 0x0B, 0xD0, 0x90, 0, 0, 0, 2};
  // Receiver report with one block: 3 % lost (8/256), 1000 lost in total.
  std::vector<uint8_t> rr = {0x81, 0xC9, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2, 0x08, 0x00, 0x03, 0xE8,
                             0, 1, 0, 5, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11};
  // Generic NACK for 10 and 12 (bit 1 of the mask).
  std::vector<uint8_t> nack = {0x81, 0xCD, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x0A, 0x00, 0x02};
  std::vector<uint8_t> pli = {0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};
  std::vector<uint8_t> all;
  for (auto* v : {&rr, &remb, &nack, &pli}) all.insert(all.end(), v->begin(), v->end());
  auto parsed = ParseRtcp(all);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 4u);
  const auto& r = std::get<ReceiverReport>((*parsed)[0]);
  EXPECT_EQ(r.reports[0].fraction_lost, 8);
  EXPECT_EQ(r.reports[0].total_lost, 1000);
  // The upper 16 bits count sequence number cycles: one cycle and sequence 5 give 65536 + 5.
  EXPECT_EQ(r.reports[0].highest_sequence, 65541u);
  EXPECT_EQ(std::get<Remb>((*parsed)[1]).bitrate, 1000000.0);
  EXPECT_EQ(std::get<GenericNack>((*parsed)[2]).SequenceNumbers(), (std::vector<uint16_t>{10, 12}));
  EXPECT_EQ(std::get<PictureLossIndication>((*parsed)[3]).media_ssrc, 2u);
  // Byte equality also fixes the REMB exponent: 1000000 / 2 is too big for 18 bits, so 2 is the
  // smallest exponent that fits.
  EXPECT_EQ(*MarshalRtcp(*parsed), all);
}

// Well-formed packets of other types must not fail the compound. The PLI comes last to prove that
// the parser steps over each one by its length field. The afb packet shares REMB's type and format
// and differs only in its four-letter identifier.
TEST(Rtcp, UnknownTypesAreSkipped) {
  std::vector<uint8_t> app = {0x80, 0xCC, 0x00, 0x02, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  std::vector<uint8_t> xr = {0x80, 0xCF, 0x00, 0x01, 0, 0, 0, 1};
  std::vector<uint8_t> sli = {0x82, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0};
  std::vector<uint8_t> afb = {0x8F, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 0, 'a', 'b', 'c', 'd'};
  std::vector<uint8_t> pli = {0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};
  std::vector<uint8_t> all;
  for (auto* v : {&app, &xr, &sli, &afb, &pli}) all.insert(all.end(), v->begin(), v->end());
  auto parsed = ParseRtcp(all);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>((*parsed)[0]));
}

TEST(Rtcp, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Most rows promise more than they hold: a length of 2 means 12 bytes where 8 exist, and a FIR
  // entry needs 8 bytes where 4 remain. In "sdes without end" the item itself is complete, but the
  // next type byte has no length after it. A padding count includes its own byte, so zero is
  // invalid.
  std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {0x80, 0xC9, 0x00}},
      {"version 0", {0x00, 0xC9, 0x00, 0x01, 0, 0, 0, 1}},
      {"length past datagram", {0x80, 0xC9, 0x00, 0x02, 0, 0, 0, 1}},
      {"report blocks missing", {0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 1}},
      {"sender report short", {0x80, 0xC8, 0x00, 0x01, 0, 0, 0, 1}},
      {"sdes item past chunk", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"sdes without end", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 1, 'a', 1}},
      {"bye reason cut", {0x81, 0xCB, 0x00, 0x02, 0, 0, 0, 1, 8, 'a', 'b', 'c'}},
      {"bye sources missing", {0x82, 0xCB, 0x00, 0x01, 0, 0, 0, 1}},
      {"nack without ssrcs", {0x81, 0xCD, 0x00, 0x01, 0, 0, 0, 1}},
      {"pli short", {0x81, 0xCE, 0x00, 0x01, 0, 0, 0, 1}},
      {"fir entry cut", {0x84, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"remb ssrcs missing", {0x8F, 0xCE, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B',
                              0x02, 0, 0, 1}},
      {"padding count zero", {0xA0, 0xC9, 0x00, 0x01, 0, 0, 0, 0}},
      {"padding past body", {0xA0, 0xC9, 0x00, 0x01, 0, 0, 0, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseRtcp(c.bytes).ok()) << c.name;
  }
}

TEST(Rtcp, MarshalRefusesWhatTheWireCannotCarry) {
  // The report count is a 5-bit field, so 31 blocks are the limit.
  ReceiverReport many;
  many.reports.resize(32);
  ReceiverReport lost;
  // 0x800000 is one more than the largest positive signed 24-bit value.
  lost.reports.push_back({1, 0, 0x800000, 0, 0, 0, 0});
  // SDES text and the goodbye reason each have a one-byte length, which stops at 255.
  SourceDescription long_text{{{1, {{kSdesCname, std::string(256, 'x')}}}}};
  Goodbye long_reason{{1}, std::string(300, 'x')};
  Remb negative{1, -5, {}};
  Remb nan{1, std::nan(""), {}};
  std::vector<RtcpPacket> bad = {many, lost, long_text, long_reason, negative, nan};
  for (size_t i = 0; i < bad.size(); ++i) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(MarshalRtcp(bad[i], out).ok()) << i;
  }
}

TEST(Rtcp, RembSaturatesHugeRates) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(MarshalRtcp(Remb{1, 1e300, {}}, out).ok());
  auto back = ParseRtcp(out);
  ASSERT_TRUE(back.ok());
  // The largest encodable rate is an 18-bit mantissa of all ones with a 6-bit exponent of 63. A
  // bigger rate is clamped to it instead of failing.
  EXPECT_EQ(std::get<Remb>((*back)[0]).bitrate, std::ldexp(262143.0, 63));
  out.clear();
  ASSERT_TRUE(MarshalRtcp(Remb{1, 6000000.5, {}}, out).ok());
  double rate = std::get<Remb>((*ParseRtcp(out))[0]).bitrate;
  // 6000000 needs exponent 5 to fit the mantissa, so rates move in steps of 32 bit/s. The
  // tolerance comes to about 46.
  EXPECT_NEAR(rate, 6000000, 6000000 / 262144.0 * 2);
}

TEST(Rtcp, DestinationSsrcs) {
  auto packets = Everything();
  // Reports name the SSRCs in their blocks, and a sender report adds its own at the end. FIR and
  // REMB name the SSRCs they list, not their zero media SSRC.
  std::vector<std::vector<uint32_t>> want = {
      {0x22222222, 0x11111111},
      {0x44444444, 0x55555555},
      {0x11111111, 0x66666666},
      {0x11111111, 0x77777777},
      {0x22222222},
      {0x22222222, 0x88888888},
      {0x22222222, 0x99999999},
      {0x22222222},
      {0x22222222},
  };
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(DestinationSsrcs(packets[i]), want[i]) << i;
}

TEST(Rtcp, NackPairsCoverRunsAndWrap) {
  struct Case {
    std::vector<uint16_t> in;
    std::vector<GenericNack::Pair> pairs;
  };
  // Bit n of the mask stands for base + n + 1. From base 5, 21 is the last number in reach (bit
  // 15), so 22 opens a new pair. The distance is taken modulo 65536, and repeats are dropped.
  std::vector<Case> cases = {
      {{5}, {{5, 0}}},
      {{5, 6, 21}, {{5, 0x0001 | 0x8000}}},
      {{5, 22}, {{5, 0}, {22, 0}}},
      {{65535, 0, 1}, {{65535, 0x0003}}},
      {{7, 7, 8}, {{7, 0x0001}}},
  };
  for (const Case& c : cases) {
    auto pairs = GenericNack::PairsFor(c.in);
    EXPECT_EQ(pairs, c.pairs);
    GenericNack n{1, 2, pairs};
    // Expanding the pairs must give each input number once, in the order first seen.
    std::vector<uint16_t> unique;
    for (uint16_t s : c.in) {
      if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
    }
    EXPECT_EQ(n.SequenceNumbers(), unique);
  }
}

}  // namespace
}  // namespace orvy::rtc
