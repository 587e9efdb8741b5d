/*
 * Checks that unsigned LEB128 numbers are written in the shortest form, measured by UlebSize and
 * read back by ReadUleb. The reader moves its position past a number it accepts and leaves it
 * alone when it refuses one.
 */
#include "media/sealing/leb128.h"

#include <gtest/gtest.h>

namespace orvy::media {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Leb128, Encodes) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // 200 is 72 + 128: the low seven bits with the continuation bit give 0xC8, and the rest is 1.
  // UINT64_MAX fills nine bytes with 63 bits and leaves one bit for the tenth.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {200, {0xC8, 0x01}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {uint64_t{1} << 52, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x08}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    Bytes out;
    PutUleb(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(UlebSize(c.value), c.bytes.size()) << c.value;
    size_t pos = 0;
    EXPECT_EQ(ReadUleb(out, &pos), c.value);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(Leb128, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // A tenth byte of 2 would need bit 64.
  const Case cases[] = {
      {"empty", {}},
      {"runs past the end", {0x80, 0x80}},
      {"tenth byte above one", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
      {"eleven bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(ReadUleb(c.bytes, &pos), std::nullopt) << c.name;
    EXPECT_EQ(pos, 0u) << c.name;
  }
}

TEST(Leb128, ReadsFromAPositionAndAcceptsLongZeroPadding) {
  // Non-minimal forms are valid LEB128; ten bytes is the limit.
  Bytes data = {0x33, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x07};
  // The number fills indexes 1 to 10, so the next read starts at 11.
  size_t pos = 1;
  EXPECT_EQ(ReadUleb(data, &pos), 1u);
  EXPECT_EQ(pos, 11u);
  EXPECT_EQ(ReadUleb(data, &pos), 7u);
}

}  // namespace
}  // namespace orvy::media
