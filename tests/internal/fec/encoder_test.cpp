/*
 * Drives an Encoder through Add and Flush and checks the parity packets it returns: a header, a
 * bitmap of the sequence numbers added, then parity data. Expected parity is worked out apart from
 * the encoder, by plain XOR for row 0 and by ISA-L for random groups. State carries over from one
 * flush to the next, because a header also tells the shape of the group flushed before it, so
 * several tests flush one group first and then look at bytes 6 to 9 of the next header.
 */
#include "internal/fec/encoder.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "fec_test_util.h"
#include "internal/fec/gf256.h"

namespace orvy::fec {
namespace {

std::vector<uint8_t> Header(const std::vector<uint8_t>& parity, size_t n) {
  return {parity.begin(), parity.begin() + n};
}

TEST(Encoder, HeaderByteForByte) {
  Encoder enc;
  enc.Add(MakePacket(100, {1, 2, 3}, 0x01020304, false, 96));
  enc.Add(MakePacket(101, {4, 5}, 0x01020304, false, 96));
  enc.Add(MakePacket(103, {6, 7, 8, 9, 10}, 0x01020305, true, 96));  // 102 was never added
  auto parity = enc.Flush(2);
  ASSERT_EQ(parity.size(), 2u);
  for (int j = 0; j < 2; ++j) {
    // 10 header bytes, one bitmap byte (span 4), 7 + 5 bytes of parity data.
    ASSERT_EQ(parity[j].size(), 10u + 1 + 7 + 5);
    // Byte 1 is the parity count, byte 2 the row, byte 3 the span 103 - 100 + 1 = 4, and bytes 4
    // and 5 the base, high byte first. Bytes 6 to 9 are zero because no group came before. The
    // bitmap fills from the top bit down: 100, 101 and 103 give 1101, hence 0xD0.
    EXPECT_EQ(Header(parity[j], 11),
              (std::vector<uint8_t>{0x10, 2, uint8_t(j), 4, 0, 100, 0, 0, 0, 0, 0xD0}));
  }
  // Row 0 is the plain XOR of the padded blocks.
  std::vector<uint8_t> x(12, 0);
  // Seven bytes precede each payload: the payload type with the marker in its top bit, four of
  // timestamp and two of length. The lengths 3, 2 and 5 leave x[6] = 3 ^ 2 ^ 5 = 4.
  std::vector<std::vector<uint8_t>> blocks = {
      {96, 1, 2, 3, 4, 0, 3, 1, 2, 3},
      {96, 1, 2, 3, 4, 0, 2, 4, 5},
      {96 | 0x80, 1, 2, 3, 5, 0, 5, 6, 7, 8, 9, 10}};
  for (auto& b : blocks) {
    for (size_t i = 0; i < b.size(); ++i) x[i] ^= b[i];
  }
  EXPECT_EQ(std::vector<uint8_t>(parity[0].begin() + 11, parity[0].end()), x);

  // The next group's parity tells this group's shape.
  enc.Add(MakePacket(106, {1}));
  auto next = enc.Flush(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(Header(next[0], 11),
            (std::vector<uint8_t>{0x10, 1, 0, 1, 0, 106, 2, 4, 0, 100, 0x80}));
}

// The parity data is what ISA-L's encoder makes from the same coefficient rows over the
// blocks padded to one length.
TEST(Encoder, ParityEqualsIsalOverPaddedBlocks) {
  std::mt19937 rng(21);
  Encoder enc;
  uint16_t seq = 65000;
  for (int trial = 0; trial < 150; ++trial) {
    int media = 1 + int(rng() % kMaxMedia);
    if (trial % 10 == 0) media = kMaxMedia;
    int k = 1 + int(rng() % kMaxParity);
    std::vector<Packet> sent;
    uint16_t base = seq;
    while (int(sent.size()) < media) {
      if (rng() % 8 == 0 && !sent.empty()) ++seq;  // a number never added
      // A packet more than 254 past the base would make Add start a new group, and sent would no
      // longer match what the encoder holds.
      if (uint16_t(seq - base) > 254) break;
      Packet p = MakePacket(seq++, RandomBytes(rng, rng() % 1301), rng(), rng() % 2, rng() % 128);
      enc.Add(p);
      sent.push_back(p);
    }
    media = int(sent.size());
    auto parity = enc.Flush(k);
    ASSERT_EQ(int(parity.size()), k);

    size_t largest = 0;
    for (auto& p : sent) largest = std::max(largest, p.payload.size());
    const size_t size = 7 + largest;
    const int span = uint16_t(sent.back().seq - base) + 1;
    // The bitmap has one bit per number in the span, rounded up to whole bytes: a span of 9 takes
    // 2 bytes, so the data starts at 12.
    const size_t at = 10 + (span + 7) / 8;
    std::vector<std::vector<uint8_t>> blocks(media, std::vector<uint8_t>(size, 0));
    std::vector<uint8_t*> data(media);
    for (int r = 0; r < media; ++r) {
      auto f = sent[r].fields();
      std::copy(f.begin(), f.end(), blocks[r].begin());
      std::copy(sent[r].payload.span().begin(), sent[r].payload.span().end(), blocks[r].begin() + 7);
      data[r] = blocks[r].data();
    }
    std::vector<uint8_t> a(size_t(k) * media), tables(32 * size_t(k) * media);
    for (int j = 0; j < k; ++j) {
      // The column is the packet's position among those added, not its distance from the base, so
      // a skipped number takes up no column.
      for (int r = 0; r < media; ++r) a[size_t(j) * media + r] = Coef(j, r);
    }
    ec_init_tables(media, k, a.data(), tables.data());
    std::vector<std::vector<uint8_t>> coding(k, std::vector<uint8_t>(size));
    std::vector<uint8_t*> out(k);
    for (int j = 0; j < k; ++j) out[j] = coding[j].data();
    ec_encode_data(int(size), media, k, tables.data(), data.data(), out.data());
    for (int j = 0; j < k; ++j) {
      ASSERT_EQ(parity[j].size(), at + size);
      ASSERT_EQ(std::vector<uint8_t>(parity[j].begin() + at, parity[j].end()), coding[j])
          << "trial " << trial << " row " << j;
    }
    seq = uint16_t(seq + k);
  }
}

// After a group overflows, its successor tells no previous group.
bool ForgotPrevious(Encoder& enc, uint16_t seq) {
  // The check itself adds and flushes a packet, so it changes the encoder and has to come last in
  // a scenario.
  enc.Add(MakePacket(seq, {1}));
  auto p = enc.Flush(1);
  return p.size() == 1 && p[0][6] == 0 && p[0][7] == 0 && p[0][8] == 0 && p[0][9] == 0;
}

TEST(Encoder, AddKeepsOneGroupWithinItsLimits) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    size_t held;
    uint16_t base;
    bool full;
    bool restarted;
  };
  std::vector<uint16_t> many;
  for (int i = 0; i < 129; ++i) many.push_back(uint16_t(65500 + i));
  std::vector<uint16_t> full128(many.begin(), many.begin() + 128);
  // Distance from the base is taken modulo 65536, so 3 lies 9 past 65530. At 254 the span alone
  // makes the group full, with just two packets in it; at 255 the held packet is dropped and the
  // new one becomes the base.
  const Case cases[] = {
      {"ascending", {10, 11, 13}, 3, 10, false, false},
      {"same number again is ignored", {10, 11, 11}, 2, 10, false, false},
      {"older number is ignored", {10, 12, 11}, 2, 10, false, false},
      {"254 after the base still fits", {10, 264}, 2, 10, true, false},
      {"255 after the base starts anew", {10, 265}, 1, 265, false, true},
      {"far ahead across the wrap", {65530, 3}, 2, 65530, false, false},
      {"128 packets fill the group", full128, 128, 65500, true, false},
      {"the 129th starts anew", many, 1, uint16_t(65500 + 128), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc;
    enc.Add(MakePacket(1, {9}));
    enc.Flush(1);  // a previous group to forget or keep
    for (uint16_t s : c.seqs) enc.Add(MakePacket(s, std::vector<uint8_t>(3)));
    EXPECT_EQ(enc.Pending().packets, c.held);
    EXPECT_EQ(enc.Pending().bytes, 3 * c.held);
    EXPECT_EQ(enc.Full(), c.full);
    auto parity = enc.Flush(1);
    ASSERT_EQ(parity.size(), 1u);
    EXPECT_EQ(parity[0][4] << 8 | parity[0][5], c.base);
    // The first group had one parity packet and a span of 1, so both bytes are nonzero unless the
    // overflow made the encoder forget it.
    EXPECT_EQ(parity[0][6] == 0 && parity[0][7] == 0, c.restarted);
  }
}

TEST(Encoder, FlushWithoutCountOrPacketsForgetsThePreviousGroup) {
  for (int count : {0, -1}) {
    Encoder enc;
    enc.Add(MakePacket(1, {1}));
    enc.Flush(1);
    enc.Add(MakePacket(2, {1}));
    EXPECT_TRUE(enc.Flush(count).empty());
    EXPECT_EQ(enc.Pending().packets, 0u);
    EXPECT_TRUE(ForgotPrevious(enc, 3));
  }
  Encoder empty;
  empty.Add(MakePacket(1, {1}));
  empty.Flush(1);
  // The count is valid here but nothing is pending after the first flush; such a call still clears
  // the previous group.
  EXPECT_TRUE(empty.Flush(3).empty());
  EXPECT_TRUE(ForgotPrevious(empty, 3));

  Encoder reset;
  reset.Add(MakePacket(1, {1}));
  reset.Flush(1);
  reset.Add(MakePacket(2, {1}));
  reset.Reset();
  EXPECT_EQ(reset.Pending().packets, 0u);
  EXPECT_TRUE(ForgotPrevious(reset, 3));
}

TEST(Encoder, CountIsCutTo64) {
  Encoder enc;
  enc.Add(MakePacket(7, {1, 2}));
  auto parity = enc.Flush(200);
  ASSERT_EQ(parity.size(), 64u);
  // Byte 1 carries the cut count, not the 200 asked for.
  EXPECT_EQ(parity[63][1], 64);
  EXPECT_EQ(parity[63][2], 63);
}

}  // namespace
}  // namespace orvy::fec
