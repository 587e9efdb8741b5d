/*
 * Checks the codec for transport-wide congestion control feedback in both directions. Several
 * tests start from kMixed, one packet with a run, a one-bit and a two-bit vector, and either
 * compare its parse in full or alter a copy so that one rule is broken. Expand turns the callback
 * walk of ForEachPacket into a list that can be compared as a whole. The builder tests go the
 * other way, from arrivals through BuildTwccFeedback and Marshal to Parse, and expect the arrivals
 * back.
 */
#include "rtc/twcc.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace orvy::rtc {
namespace {

using S = TwccStatus;

// A run-length chunk (3 small), a one-bit vector and a two-bit vector with large,
// negative and reserved symbols; base sequence wraps; padded by three bytes.
const std::vector<uint8_t> kMixed = {
    0xAF, 0xCD, 0x00, 0x09,                          // V=2 P=1 FMT=15 PT=205 len=9
    0x00, 0x00, 0x00, 0x01,                          // sender SSRC
    0x00, 0x00, 0x00, 0x02,                          // media SSRC
    0xFF, 0xFE, 0x00, 0x18,                          // base 65534, 24 statuses
    0x12, 0x34, 0x56, 0x07,                          // reference time, feedback count 7
    0x20, 0x03,                                      // run of 3 small deltas
    0xA4, 0x01,                                      // 1 0 0 1 0 0 0 0 0 0 0 0 0 1
    0xE1, 0xE0,                                      // 2 0 1 3 2 0 0
    0x04, 0x00, 0xFF, 0x01, 0x02, 0x03,              // six small deltas
    0x03, 0xE8, 0x07, 0xFF, 0xFC,                    // large 1000, small 7, large -4
    0x00, 0x00, 0x03,                                // padding
};

// One step of the walk. An empty delta means that the walk had none for this packet, which differs
// from a delta of 0 such as sequence 65535 has in kMixed.
struct Expanded {
  uint16_t sequence;
  S status;
  std::optional<int32_t> delta;
  bool operator==(const Expanded&) const = default;
};

std::vector<Expanded> Expand(const TwccFeedback& f) {
  std::vector<Expanded> out;
  f.ForEachPacket([&](const TwccFeedback::Packet& p) {
    out.push_back({p.sequence, p.status, p.has_delta ? std::optional(p.delta) : std::nullopt});
  });
  return out;
}

TEST(Twcc, ParsesAllChunkKindsAndDeltas) {
  auto f = TwccFeedback::Parse(kMixed);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->sender_ssrc, 1u);
  EXPECT_EQ(f->media_ssrc, 2u);
  EXPECT_EQ(f->base_sequence, 65534);
  EXPECT_EQ(f->packet_status_count, 24);
  EXPECT_EQ(f->reference_time, 0x123456u);
  EXPECT_EQ(f->feedback_count, 7);
  ASSERT_EQ(f->chunks.size(), 3u);
  EXPECT_EQ(f->chunks[0].kind, TwccChunk::Kind::run_length);
  EXPECT_EQ(f->chunks[1].kind, TwccChunk::Kind::one_bit_vector);
  EXPECT_EQ(f->chunks[2].kind, TwccChunk::Kind::two_bit_vector);
  EXPECT_EQ(f->deltas, (std::vector<int32_t>{4, 0, 255, 1, 2, 3, 1000, 7, -4}));

  // The run covers 65534, 65535 and 0, the one-bit vector 1 to 14 and the two-bit vector 15 to 21:
  // 3 + 14 + 7 = 24 statuses. Each small or large status takes the next delta; the lost and the
  // reserved ones take none.
  std::vector<Expanded> want = {
      {65534, S::small_delta, 4}, {65535, S::small_delta, 0}, {0, S::small_delta, 255},
      {1, S::small_delta, 1},     {2, S::not_received, {}},   {3, S::not_received, {}},
      {4, S::small_delta, 2},
  };
  for (uint16_t s = 5; s <= 13; ++s) want.push_back({s, S::not_received, {}});
  want.push_back({14, S::small_delta, 3});
  want.push_back({15, S::large_delta, 1000});
  want.push_back({16, S::not_received, {}});
  want.push_back({17, S::small_delta, 7});
  want.push_back({18, S::reserved, {}});
  want.push_back({19, S::large_delta, -4});
  want.push_back({20, S::not_received, {}});
  want.push_back({21, S::not_received, {}});
  EXPECT_EQ(Expand(*f), want);
}

TEST(Twcc, MarshalGivesBackTheWireBytes) {
  auto f = TwccFeedback::Parse(kMixed);
  ASSERT_TRUE(f.ok());
  auto bytes = f->Marshal();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  // The padding must come back too: 20 fixed bytes, 6 of chunks and 11 of deltas make 37, so three
  // more reach the word boundary at 40.
  EXPECT_EQ(*bytes, kMixed);
}

TEST(Twcc, StatusCountCutsTheLastChunk) {
  // Only 5 statuses: the one-bit vector contributes two of its fourteen symbols.
  std::vector<uint8_t> p = {0x8F, 0xCD, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x0A, 0x00, 0x05,
                            0, 0, 0, 0, 0x20, 0x03, 0xC0 | 0x20, 0x00, 1, 2, 3, 0x01, 0x00, 0, 0, 0};
  // two-bit vector: first symbol 2 (large), second 0
  auto f = TwccFeedback::Parse(p);
  // 0xE000 is a two-bit vector whose first two symbols serve sequences 13 and 14; its other five
  // lie past the count of 5 and must not become packets.
  ASSERT_TRUE(f.ok()) << f.error().text();
  auto e = Expand(*f);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[3], (Expanded{13, S::large_delta, 256}));
  EXPECT_EQ(e[4], (Expanded{14, S::not_received, {}}));
}

TEST(Twcc, TruncatedDeltasAreKeptUpToTheCut) {
  // Same as kMixed but the packet ends inside the last (large) delta, without padding.
  std::vector<uint8_t> p(kMixed.begin(), kMixed.begin() + 36);
  // Without the padding bit and with length 8, for (8 + 1) * 4 = 36 bytes, the header agrees with
  // the shorter data and only the deltas are cut.
  p[0] = 0x8F;
  p[3] = 0x08;
  auto f = TwccFeedback::Parse(p);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->deltas, (std::vector<int32_t>{4, 0, 255, 1, 2, 3, 1000, 7}));
  auto e = Expand(*f);
  ASSERT_EQ(e.size(), 24u);
  EXPECT_EQ(e[19], (Expanded{17, S::small_delta, 7}));
  // Only the first of this delta's two bytes is left. The status stays, since the chunks are
  // complete, but no value is made up from a single byte.
  EXPECT_EQ(e[21], (Expanded{19, S::large_delta, {}}));
  EXPECT_FALSE(f->Marshal().ok()) << "an incomplete delta list cannot be sent";
}

TEST(Twcc, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> chunks_short = {0x8F, 0xCD, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 2,
                                       0, 0, 0x00, 0x20, 0, 0, 0, 0};  // 32 statuses, no chunk
  std::vector<uint8_t> wrong_fmt = kMixed;
  wrong_fmt[0] = 0xA1;  // generic NACK
  std::vector<uint8_t> bad_version = kMixed;
  bad_version[0] = 0x6F;
  std::vector<uint8_t> long_length = kMixed;
  // Length 10 claims (10 + 1) * 4 = 44 bytes where the datagram has 40.
  long_length[3] = 0x0A;
  std::vector<uint8_t> bad_padding = kMixed;
  // The last byte is the padding count, and 64 is more than the whole packet.
  bad_padding.back() = 0x40;
  std::vector<Case> cases = {
      {"empty", {}},
      {"header only", {0x8F, 0xCD, 0x00, 0x00}},
      {"fixed part short", {0x8F, 0xCD, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"chunks end early", chunks_short},
      {"other feedback type", wrong_fmt},
      {"version", bad_version},
      {"length past datagram", long_length},
      {"padding past body", bad_padding},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(TwccFeedback::Parse(c.bytes).ok()) << c.name;
  }
}

TEST(Twcc, BuildPicksChunksAndRoundTrips) {
  struct Case {
    const char* name;
    std::vector<TwccArrival> packets;
    std::vector<TwccChunk::Kind> kinds;
  };
  auto run = [](size_t n, TwccArrival a) { return std::vector<TwccArrival>(n, a); };
  auto cat = [](std::vector<TwccArrival> a, const std::vector<TwccArrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  using K = TwccChunk::Kind;
  TwccArrival small{true, 20}, lost{false, 0}, big{true, 4000}, neg{true, -8};
  // A one-bit vector holds 14 statuses and a two-bit vector 7; here the rest goes into a run. The
  // alternating case has 7 + 1 + 8 = 16 statuses, so 14 and then 2; the one with large deltas has
  // 8, so 7 and then 1. A run length has 13 bits, hence the split of 9000.
  std::vector<Case> cases = {
      {"one packet", {small}, {K::run_length}},
      {"long run", run(100, small), {K::run_length}},
      {"run above 8191 splits", run(9000, small), {K::run_length, K::run_length}},
      {"alternating small and lost", cat(run(7, {true, 1}), cat({lost}, run(8, small))),
       {K::one_bit_vector, K::run_length}},
      {"large and negative deltas", {big, lost, neg, small, lost, small, lost, small},
       {K::two_bit_vector, K::run_length}},
      {"losses then run", cat(run(20, lost), run(3, small)), {K::run_length, K::run_length}},
  };
  for (const Case& c : cases) {
    // The base 65530 makes a case of more than six packets wrap. The reference time is 5 above the
    // 24-bit range, so only the 5 may reach the wire.
    auto f = BuildTwccFeedback(7, 9, 65530, 0x1000000 + 5, 3, c.packets);
    ASSERT_TRUE(f.ok()) << c.name;
    std::vector<K> kinds;
    for (const auto& ch : f->chunks) kinds.push_back(ch.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
    auto bytes = f->Marshal();
    ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error().text();
    EXPECT_EQ(bytes->size() % 4, 0u);
    auto back = TwccFeedback::Parse(*bytes);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(back->reference_time, 5u) << "24 bits";
    std::vector<TwccArrival> got;
    uint16_t seq = 65530;
    back->ForEachPacket([&](const TwccFeedback::Packet& p) {
      EXPECT_EQ(p.sequence, seq++);
      got.push_back({p.has_delta, p.delta});
    });
    ASSERT_EQ(got.size(), c.packets.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].received, c.packets[i].received) << c.name << " #" << i;
      EXPECT_EQ(got[i].delta, c.packets[i].delta) << c.name << " #" << i;
    }
  }
}

TEST(Twcc, BuildRejectsDeltasOutOfRange) {
  // A large delta is a signed 16-bit value, -32768 to 32767, so the builder has to refuse both of
  // these rather than let them wrap.
  std::vector<TwccArrival> too_big = {{true, 40000}};
  EXPECT_FALSE(BuildTwccFeedback(1, 2, 0, 0, 0, too_big).ok());
  std::vector<TwccArrival> too_small = {{true, -40000}};
  EXPECT_FALSE(BuildTwccFeedback(1, 2, 0, 0, 0, too_small).ok());
}

TEST(Twcc, MarshalRejectsInconsistentFeedback) {
  auto f = TwccFeedback::Parse(kMixed);
  ASSERT_TRUE(f.ok());
  TwccFeedback small_out_of_range = *f;
  small_out_of_range.deltas[0] = 300;
  TwccFeedback extra_delta = *f;
  extra_delta.deltas.push_back(1);
  TwccFeedback too_few_chunks = *f;
  // The run and the one-bit vector cover only 3 + 14 = 17 of the 24 statuses.
  too_few_chunks.chunks.pop_back();
  TwccFeedback extra_chunk = *f;
  extra_chunk.chunks.push_back(f->chunks[0]);
  TwccFeedback large_in_one_bit = *f;
  // The number of deltas still matches, so the chunk kind alone is wrong: one bit cannot say
  // large.
  large_in_one_bit.chunks[1].symbols[0] = S::large_delta;
  for (const TwccFeedback* bad :
       {&small_out_of_range, &extra_delta, &too_few_chunks, &extra_chunk, &large_in_one_bit}) {
    EXPECT_FALSE(bad->Marshal().ok());
  }
}

}  // namespace
}  // namespace orvy::rtc
