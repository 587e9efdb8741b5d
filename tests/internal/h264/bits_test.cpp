/*
 * Checks the bit reader and writer under the SPS code: Exp-Golomb numbers, plain bit fields and
 * the emulation prevention bytes. Bad input shows up in failed() while the value reads as 0, so a
 * caller has to ask for both. Finish closes the bits with a stop bit, and its bytes can go
 * straight into a BitReader.
 */
#include <gtest/gtest.h>

#include "internal/h264/bits.h"

namespace orvy::h264 {
namespace {

using Bytes = std::vector<uint8_t>;

// With z leading zeros the value is 2^z - 1 plus the z bits after the first 1. So 00100 is 4 - 1 +
// 0 = 3, and 15 zeros with 15 ones give 32767 + 32767 = 65534.
TEST(H264Bits, ExpGolombTable) {
  struct Case {
    Bytes data;
    uint64_t ue;
    bool failed;
  };
  const Case cases[] = {
      {{0x80}, 0, false},
      {{0x40}, 1, false},            // 010
      {{0x60}, 2, false},            // 011
      {{0x20}, 3, false},            // 00100
      {{0x00, 0x01, 0xFF, 0xFF}, 65534, false},  // 15 zeros, 1, 15 ones
      {{0x00, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}, 0xFFFFFFFFull, false},  // 32 zeros: the longest
      {{0x00, 0x00, 0x00, 0x00, 0x40, 0, 0, 0, 0}, 0, true},              // 33 zeros
      {{0x00}, 0, true},             // runs out in the zeros
      {{0x01}, 0, true},             // runs out in the suffix
  };
  for (const Case& c : cases) {
    BitReader r(c.data);
    EXPECT_EQ(r.Ue(), c.ue) << testing::PrintToString(c.data);
    EXPECT_EQ(r.failed(), c.failed) << testing::PrintToString(c.data);
  }
}

TEST(H264Bits, WrittenValuesReadBack) {
  // 0x1FFFFFFFE is the largest value with 32 leading zeros: plus one, it is 33 ones.
  const uint64_t ues[] = {0, 1, 2, 7, 255, 65535, 0xFFFFFFFEull, 0x1FFFFFFFEull};
  // A negative v is coded as -2v, so -2^31 becomes 2^32, which no longer fits 32 bits.
  const int64_t ses[] = {0, 1, -1, 2, -2, 127, -128, 0x7FFFFFFF, -0x80000000ll};
  BitWriter w;
  for (uint64_t v : ues) w.Ue(v);
  for (int64_t v : ses) w.Se(v);
  w.Bits(0x2A, 6);
  Bytes out = w.Finish();
  BitReader r(out);
  for (uint64_t v : ues) EXPECT_EQ(r.Ue(), v);
  for (int64_t v : ses) EXPECT_EQ(r.Se(), v);
  EXPECT_EQ(r.Bits(6), 0x2Au);
  EXPECT_EQ(r.Bits(1), 1u);  // the stop bit
  EXPECT_FALSE(r.failed());
}

// A 3 goes in before any byte of 3 or less that follows two zeros, and the zero count then starts
// again: five zeros need two of them. A real 3 is escaped too, or Unescape would drop it.
TEST(H264Bits, EmulationPreventionTable) {
  struct Case {
    Bytes raw, escaped;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00}, {0x00, 0x00}},
      {{0x00, 0x01, 0x00, 0x00, 0x02}, {0x00, 0x01, 0x00, 0x00, 0x03, 0x02}},
  };
  for (const Case& c : cases) {
    Bytes out;
    AppendEscaped(c.raw, out);
    EXPECT_EQ(out, c.escaped) << testing::PrintToString(c.raw);
    EXPECT_EQ(Unescape(c.escaped), c.raw) << testing::PrintToString(c.escaped);
  }
}

}  // namespace
}  // namespace orvy::h264
