/*
 * Checks the EBML encoders byte for byte against literal encodings, mostly at the values where the
 * encoded length grows. The tests append to empty Bytes through the Put functions and compare the
 * whole result. The last one joins the parts: PutElement's output must have the length
 * ElementLength foretells and open with the ID and size.
 */
#include "internal/webm/ebml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvy::webm::ebml {
namespace {

using ::testing::ElementsAreArray;

struct Case {
  uint64_t value;
  Bytes bytes;
};

// A size of n bytes has 7n value bits with all ones reserved, so one byte reaches 126 and two
// reach 16382.
TEST(EbmlSize, ShortestLengthAndNeverAllOnes) {
  const Case cases[] = {
      {0, {0x80}},
      {126, {0xFE}},
      {127, {0x40, 0x7F}},  // 0xFF would read as "unknown size"
      {16382, {0x7F, 0xFE}},
      {16383, {0x20, 0x3F, 0xFF}},
      {(uint64_t{1} << 56) - 2, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const Case& c : cases) {
    Bytes out;
    PutSize(out, c.value);
    EXPECT_THAT(out, ElementsAreArray(c.bytes)) << c.value;
  }
}

TEST(EbmlUint, FewestBytesAndZeroIsOneByte) {
  const Case cases[] = {
      {0, {0x81, 0x81, 0x00}},
      {1, {0x81, 0x81, 0x01}},
      {255, {0x81, 0x81, 0xFF}},
      {256, {0x81, 0x82, 0x01, 0x00}},
      {1000000, {0x81, 0x83, 0x0F, 0x42, 0x40}},
      {UINT64_MAX, {0x81, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes out;
    PutUint(out, 0x81, c.value);
    EXPECT_THAT(out, ElementsAreArray(c.bytes)) << c.value;
  }
}

TEST(EbmlId, ByteLengthFollowsTheValue) {
  const Case cases[] = {
      {0xA3, {0xA3}},
      {0x4286, {0x42, 0x86}},
      {0x2AD7B1, {0x2A, 0xD7, 0xB1}},
      {0x1A45DFA3, {0x1A, 0x45, 0xDF, 0xA3}},
  };
  for (const Case& c : cases) {
    Bytes out;
    PutId(out, static_cast<uint32_t>(c.value));
    EXPECT_THAT(out, ElementsAreArray(c.bytes)) << std::hex << c.value;
    // With no data, the length is the ID plus a one-byte size of 0, hence the + 1.
    EXPECT_EQ(ElementLength(static_cast<uint32_t>(c.value), 0), c.bytes.size() + 1);
  }
}

TEST(EbmlFixed, PositionsAlwaysEightBytesAndFloatsAreDoubles) {
  Bytes pos;
  PutPosition(pos, 0xF1, 0);
  EXPECT_THAT(pos, ElementsAreArray(Bytes{0xF1, 0x88, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes f;
  // 48000 is 1.46484375 × 2^15, so sign and exponent give 0x40E.
  PutFloat(f, 0xB5, 48000.0);
  EXPECT_THAT(f, ElementsAreArray(Bytes{0xB5, 0x88, 0x40, 0xE7, 0x70, 0, 0, 0, 0, 0}));
}

TEST(EbmlElement, SizeCoversTheData) {
  // 127 is the first length whose size takes two bytes, so the header is 2 + 2 bytes and the total
  // 131.
  Bytes data(127, 0xAB);
  Bytes out;
  PutElement(out, 0x63A2, data);
  ASSERT_EQ(out.size(), ElementLength(0x63A2, 127));
  EXPECT_THAT(Bytes(out.begin(), out.begin() + 4), ElementsAreArray(Bytes{0x63, 0xA2, 0x40, 0x7F}));
}

}  // namespace
}  // namespace orvy::webm::ebml
