/*
 * Exercises the access-unit layer on byte buffers: splitting at start codes, joining, converting
 * length-prefixed data and rewriting the SPS units in place of the old ones. Inputs are literal
 * bytes or come from BuildSps, and rewritten output is read back through NALs and ParseSPS. A Nal
 * is a view, so the buffer it was taken from has to outlive it.
 */
#include <gtest/gtest.h>

#include "internal/h264/access_unit.h"
#include "media/test_bytes.h"
#include "sps_builder.h"

namespace orvy::h264 {
namespace {

using testing::Bytes;
using media::testing::Cat;
using testing::BuildSps;
using testing::SpsSpec;
using testing::VuiSpec;
using testing::WriteVui;

// Copies the bytes behind each view so that units can be compared by value with the table.
std::vector<Bytes> Owned(const std::vector<Nal>& units) {
  std::vector<Bytes> out;
  for (Nal u : units) out.emplace_back(u.begin(), u.end());
  return out;
}

// In the first row the code 0 0 1 starts at index 6; the zero at index 5 belongs to its four-byte
// form, so the first unit ends at 0xAA. Zeros with no start code after them cannot be told from
// payload and stay in the unit.
TEST(H264AccessUnit, NALsTable) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Bytes> units;
  };
  const Case cases[] = {
      {"four-byte code drops the zero before it",
       {0, 0, 1, 0x41, 0xAA, 0, 0, 0, 1, 0x65, 0xBB}, {{0x41, 0xAA}, {0x65, 0xBB}}},
      {"every zero before a start code drops",
       {0, 0, 1, 0x41, 0xAA, 0, 0, 0, 0, 0, 1, 0x65}, {{0x41, 0xAA}, {0x65}}},
      {"zeros at the very end stay", {0, 0, 0, 1, 0x41, 0xAA, 0, 0}, {{0x41, 0xAA, 0, 0}}},
      {"bytes before the first code are ignored", {0x55, 0x41, 0, 0, 1, 0x67}, {{0x67}}},
      {"no start code, no units", {0x41, 0, 1, 0x65}, {}},
      {"empty units are left out", {0, 0, 1, 0, 0, 1, 0x68, 0, 0, 1}, {{0x68}}},
      {"empty buffer", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Owned(NALs(c.data)), c.units) << c.name;
  }
  Bytes data{0, 0, 1, 0x41, 0xAA};
  EXPECT_EQ(NALs(data)[0].data(), data.data() + 3);  // a view, not a copy
}

// The type is the low five bits of the first byte: 0x65 & 0x1F is 5, an IDR slice, while 0x41
// gives 1 and 0x06 gives 6. An empty unit has no header byte and reads as 0.
TEST(H264AccessUnit, TypesAndIDR) {
  EXPECT_EQ(Type(Nal{}), 0);
  Bytes idr{0x65};
  EXPECT_EQ(Type(idr), 5);
  EXPECT_TRUE(HasIDR(Bytes{0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x65, 0x88}));
  EXPECT_FALSE(HasIDR(Bytes{0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x06, 0x05}));
}

TEST(H264AccessUnit, JoinUsesFourByteCodes) {
  Bytes a{0x67, 1}, b{0x65};
  std::vector<Nal> units{a, b};
  EXPECT_EQ(Join(units), (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65}));
}

// Lengths are four bytes, high byte first. A bad length ends the walk but keeps the units already
// converted. For 0xFFFFFFFF, a 32-bit sum of 4 and the length would wrap to 3 and seem to fit the
// five-byte buffer.
TEST(H264AccessUnit, FromLengthPrefixedTable) {
  struct Case {
    const char* name;
    Bytes data;
    Bytes want;
  };
  const Case cases[] = {
      {"two units", {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65}},
      {"a length past the end stops the walk", {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x65, 0x88}, {0, 0, 0, 1, 0x41}},
      {"a length that does not fit 32 bits of room", {0xff, 0xff, 0xff, 0xff, 0x65}, {}},
      {"a short tail is no length", {0, 0, 0, 1, 0x41, 0, 0}, {0, 0, 0, 1, 0x41}},
      {"zero-length units are skipped", {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x41}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromLengthPrefixed(c.data), c.want);
  }
}

TEST(H264AccessUnit, NothingToRewriteReturnsTheCallersBuffer) {
  // Already meets every demand: colour is present, reordering is 0, and buffering 3 equals the
  // builder's default of 3 reference frames.
  Bytes sps = BuildSps({.vui = WriteVui({.signal = true, .colour = true, .restriction = true, .buffering = 3})});
  Bytes au = Cat({{0, 0, 1}, sps, {0, 0, 1, 0x68, 0xEE}, {0, 0, 1, 0x65, 0x88}});
  RewrittenUnit r = RewriteAccessUnit(au, kColourBT709);
  EXPECT_FALSE(r.rewritten);
  // Equal pointers, not just equal bytes, prove that no copy was made; the result therefore
  // depends on au staying alive.
  EXPECT_EQ(r.bytes().data(), au.data());
  EXPECT_EQ(r.bytes().size(), au.size());
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.facts.width, 1920);

  Bytes slice{0, 0, 1, 0x41, 0x9A};
  RewrittenUnit none = RewriteAccessUnit(slice, kColourBT709);
  // Without an SPS there are no facts to report, and the buffer again comes back as it was.
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.bytes().data(), slice.data());
}

TEST(H264AccessUnit, TwoSpsBothRewrittenWithFourByteCodes) {
  Bytes sps1 = BuildSps({});
  // 80 × 16 = 1280 and 45 × 16 = 720 with no cropping, so the size tells this SPS from the first
  // one, which is 1920 × 1080.
  Bytes sps2 = BuildSps({.width_mbs = 80, .height_units = 45, .crop = {0, 0, 0, 0}});
  Bytes au = Cat({{0, 0, 1}, sps1, {0, 0, 1}, sps2, {0, 0, 1, 0x65, 0x88, 0x80}});
  RewrittenUnit r = RewriteAccessUnit(au, kColourBT709);
  ASSERT_TRUE(r.rewritten);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.facts.width, 1280);  // the last SPS wins
  EXPECT_EQ(r.facts.height, 720);
  EXPECT_FALSE(r.facts.restriction_ok);  // the facts as they came
  std::vector<Nal> units = NALs(r.bytes());
  ASSERT_EQ(units.size(), 3u);
  for (Nal u : units) {
    // Makes sure the four bytes before the unit lie inside the buffer before the next line reads
    // them. The input had three-byte codes, so this also shows that the slice's code was
    // rewritten.
    ASSERT_GE(u.data() - r.bytes().data(), 4);
    EXPECT_EQ(Bytes(u.data() - 4, u.data()), (Bytes{0, 0, 0, 1}));
  }
  for (int i = 0; i < 2; ++i) {
    // Parses the written SPS units again, since r.facts describes the input and says nothing about
    // the output.
    auto facts = ParseSPS(units[i]);
    ASSERT_TRUE(facts.ok());
    EXPECT_TRUE(facts->restriction_ok);
    EXPECT_TRUE(facts->colour_present);
  }
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 0x88, 0x80}));
}

TEST(H264AccessUnit, MalformedSpsIsLeftUntouched) {
  const Bytes cases[] = {
      {0, 0, 1, 0x67, 0x64, 0x28, 0, 0, 1, 0x65, 0x88},  // an SPS of three bytes
      // Baseline: id 0, frame num 0, POC type 0, lsb 0, then refs 3 (00100) cut after 0000.
      {0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0xF0, 0, 0, 1, 0x65, 0x88},
  };
  for (const Bytes& au : cases) {
    std::vector<Nal> units = NALs(au);
    EXPECT_EQ(ParseSPS(units[0]).error().text(), "h264: malformed SPS");
    RewrittenUnit r = RewriteAccessUnit(au, kColourBT709);
    EXPECT_FALSE(r.found);
    // One unreadable SPS does not fail the whole access unit: the caller gets its own buffer back
    // and learns from found that there are no facts.
    EXPECT_EQ(r.bytes().data(), au.data());
  }
}

}  // namespace
}  // namespace orvy::h264
