#include "internal/bwe/history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bwe_test_util.h"
#include "rtc/twcc.h"

namespace orvy::bwe {
namespace {

using testing::L;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A transport-wide feedback packet assembled from hand-written chunk words and delta
// bytes, parsed by the RTCP reader the estimator gets its feedback from.
rtc::TwccFeedback Fb(uint16_t base, uint16_t count, uint32_t ref, std::vector<uint16_t> chunks,
                     std::vector<uint8_t> deltas) {
  std::vector<uint8_t> body = {0, 0, 0, 1, 0, 0, 0, 2};  // sender and media SSRC
  body.push_back(uint8_t(base >> 8));
  body.push_back(uint8_t(base));
  body.push_back(uint8_t(count >> 8));
  body.push_back(uint8_t(count));
  body.push_back(uint8_t(ref >> 16));
  body.push_back(uint8_t(ref >> 8));
  body.push_back(uint8_t(ref));
  body.push_back(7);  // feedback packet count
  for (uint16_t c : chunks) {
    body.push_back(uint8_t(c >> 8));
    body.push_back(uint8_t(c));
  }
  body.insert(body.end(), deltas.begin(), deltas.end());
  while (body.size() % 4) body.push_back(0);
  std::vector<uint8_t> pkt = {0x8F, 205, 0, uint8_t(body.size() / 4)};
  pkt.insert(pkt.end(), body.begin(), body.end());
  auto fb = rtc::TwccFeedback::Parse(pkt);
  EXPECT_TRUE(fb.ok()) << (fb.ok() ? "" : fb.error().text());
  return fb.ok() ? *fb : rtc::TwccFeedback{};
}

ArrivalTime At(uint32_t ref, int64_t micros) {
  return ArrivalTime(milliseconds(int64_t{ref} * 64) + microseconds(micros));
}

struct Want {
  int64_t seq;
  bool received;
  int64_t arrivalMicros = 0;  // after the reference time
};

void Expect(const History::Match& m, uint32_t ref, const std::vector<Want>& want) {
  ASSERT_EQ(m.results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.results[i].seq, want[i].seq) << i;
    EXPECT_EQ(m.results[i].received, want[i].received) << i;
    if (want[i].received) {
      EXPECT_EQ(m.results[i].arrival, At(ref, want[i].arrivalMicros)) << i;
    }
  }
}

TEST(History, Unwrapping) {
  struct Case {
    std::vector<uint16_t> sent;
    std::vector<int64_t> unwrapped;
  };
  const Case cases[] = {
      {{0, 65535, 1}, {65536, 65535, 65537}},
      {{65534, 65535, 0, 1}, {131070, 131071, 131072, 131073}},
      {{100, 30000, 4000}, {65636, 95536, 69536}},  // 29900 ahead, then 26000 behind
  };
  for (const Case& c : cases) {
    History h;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(h.unwrap(c.sent[i]), c.unwrapped[i]) << i;
      h.onSent(c.sent[i], L(i), 100, false, 0);
    }
  }
}

TEST(History, ChunkKindsAndDeltas) {
  struct Case {
    const char* name;
    uint16_t count;
    std::vector<uint16_t> chunks;
    std::vector<uint8_t> deltas;
    std::vector<Want> want;
  };
  const Case cases[] = {
      // run-length: 5 x "received, small delta", 1 ms apart
      {"run length", 5, {0x2005}, {4, 4, 4, 4, 4},
       {{65546, true, 1000}, {65547, true, 2000}, {65548, true, 3000}, {65549, true, 4000},
        {65550, true, 5000}}},
      // run-length of "not received"
      {"run length lost", 3, {0x0003}, {}, {{65546, false}, {65547, false}, {65548, false}}},
      // one-bit vector 1 0 1 1 0 (the rest of its 14 symbols cut by the count)
      {"one-bit vector", 5, {0xAC00}, {4, 255, 0},
       {{65546, true, 1000}, {65547, false}, {65548, true, 64750}, {65549, true, 64750},
        {65550, false}}},
      // two-bit vector: large -1 ms, small 2 ms, lost, large +100 ms
      {"two-bit vector", 4, {0xE480}, {0xFF, 0xFC, 8, 0x01, 0x90},
       {{65546, true, -1000}, {65547, true, 1000}, {65548, false}, {65549, true, 101000}}},
      // symbol 3 counts as not received and takes no delta
      {"reserved symbol", 3, {0xDD00}, {4, 4},
       {{65546, true, 1000}, {65547, false}, {65548, true, 2000}}},
      // a run-length chunk then a vector: expansion stops at the count
      {"mixed", 4, {0x2002, 0xAAAA}, {4, 4, 4},
       {{65546, true, 1000}, {65547, true, 2000}, {65548, true, 3000}, {65549, false}}},
      // fewer deltas than received statuses: the walk ends where they do
      {"deltas run out", 4, {0x2004}, {4, 4}, {{65546, true, 1000}, {65547, true, 2000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    for (uint16_t s = 10; s < 20; ++s) h.onSent(s, L(s), 1200, false, 0);
    auto m = h.onFeedback(Fb(10, c.count, 100, c.chunks, c.deltas), L(50));
    Expect(m, 100, c.want);
    int64_t lost = 0;
    for (const Want& w : c.want) lost += !w.received;
    EXPECT_EQ(m.reported, int64_t(c.want.size()));
    EXPECT_EQ(m.lost, lost);
    EXPECT_EQ(m.recovered, 0);
    for (const PacketResult& r : m.results) {
      EXPECT_EQ(r.sent, L(r.seq - 65536));
      EXPECT_EQ(r.size, 1200);
    }
  }
}

TEST(History, ReferenceTimeWrapsForward) {
  History h;
  for (uint16_t s = 0; s < 4; ++s) h.onSent(s, L(s), 100, false, 0);
  auto a = h.onFeedback(Fb(0, 2, 0xFFFFFF, {0x2002}, {4, 4}), L(10));
  Expect(a, 0xFFFFFF, {{65536, true, 1000}, {65537, true, 2000}});
  // 2^24 - 1 → 0 is one step of 64 ms forward, not 2^24 - 1 steps back
  auto b = h.onFeedback(Fb(2, 2, 0, {0x2002}, {4, 4}), L(20));
  ASSERT_EQ(b.results.size(), 2u);
  EXPECT_EQ(b.results[0].arrival - a.results[0].arrival, milliseconds(64));
  // and back again: 0 → 2^24 - 1 is one step back
  auto c = h.onFeedback(Fb(2, 2, 0xFFFFFF, {0x2002}, {4, 4}), L(30));
  EXPECT_TRUE(c.results.empty());  // already reported received
}

TEST(History, LostThenReceivedIsRecovered) {
  History h;
  for (uint16_t s = 0; s < 3; ++s) h.onSent(s, L(s), 100, false, 0);
  auto a = h.onFeedback(Fb(0, 3, 10, {0xA000}, {4}), L(10));  // 1 0 0
  Expect(a, 10, {{65536, true, 1000}, {65537, false}, {65538, false}});
  EXPECT_EQ(a.reported, 3);
  EXPECT_EQ(a.lost, 2);
  // a later feedback reports 65537 received and 65538 lost again, and repeats 65536
  auto b = h.onFeedback(Fb(0, 3, 11, {0xC000 | (1 << 12) | (1 << 10)}, {4, 8}), L(20));
  Expect(b, 11, {{65537, true, 3000}});
  EXPECT_EQ(b.reported, 1);
  EXPECT_EQ(b.lost, 0);
  EXPECT_EQ(b.recovered, 1);
  // reported received once more: no second recovery
  auto c = h.onFeedback(Fb(1, 1, 12, {0x2001}, {4}), L(30));
  EXPECT_TRUE(c.results.empty());
  EXPECT_EQ(c.recovered, 0);
}

TEST(History, RetransmissionsAreResultsButNotCounted) {
  History h;
  h.onSent(0, L(0), 100, false, 0);
  h.onSent(1, L(1), 100, true, 0);
  h.onSent(2, L(2), 100, true, 0);
  auto a = h.onFeedback(Fb(0, 3, 10, {0xA000}, {4}), L(10));  // 1 0 0: one resend lost
  EXPECT_EQ(a.results.size(), 3u);
  EXPECT_EQ(a.reported, 1);
  EXPECT_EQ(a.lost, 0);
  auto b = h.onFeedback(Fb(1, 2, 10, {0x2002}, {4, 4}), L(20));  // both received
  EXPECT_EQ(b.results.size(), 2u);
  EXPECT_EQ(b.reported, 0);
  EXPECT_EQ(b.recovered, 0);
}

TEST(History, UnknownAndStalePacketsStillMoveTheArrivalTime) {
  History h;
  h.onSent(0, L(0), 100, false, 0);
  h.onSent(2, L(3500), 100, false, 0);
  // 0 is 3.5 s old, 1 was never sent: both skipped, their deltas still count
  auto m = h.onFeedback(Fb(0, 3, 10, {0x2003}, {4, 8, 12}), L(3501));
  Expect(m, 10, {{65538, true, 6000}});
  EXPECT_EQ(m.reported, 1);
  // a status for a number whose slot holds another packet is skipped too
  History g(1);
  auto none = g.onFeedback(Fb(0, 1, 10, {0x2001}, {4}), L(0));
  EXPECT_TRUE(none.results.empty());  // nothing sent yet
}

TEST(History, RingGrowsWithinThreeSeconds) {
  History h;
  EXPECT_EQ(h.slots(), 512u);
  for (int i = 0; i < 600; ++i) h.onSent(uint16_t(i), L(i * 4), 1000, false, 0);  // 2.4 s
  EXPECT_EQ(h.slots(), 1024u);
  // every packet is still there: one run-length feedback of 600 received packets
  std::vector<uint8_t> deltas(600, 16);
  auto m = h.onFeedback(Fb(0, 600, 50, {uint16_t(0x2000 | 600)}, deltas), L(2500));
  ASSERT_EQ(m.results.size(), 600u);
  EXPECT_EQ(m.results[599].seq, 65536 + 599);
  EXPECT_EQ(m.results[599].sent, L(599 * 4));
  EXPECT_EQ(m.reported, 600);

  // slots of packets older than 3 s are reused instead
  History slow;
  for (int i = 0; i < 600; ++i) slow.onSent(uint16_t(i), L(i * 10), 1000, false, 0);  // 6 s
  EXPECT_EQ(slow.slots(), 512u);
}

TEST(History, OverwritesAtTheLargestSize) {
  History h;
  for (int i = 0; i < 70000; ++i) h.onSent(uint16_t(i), L(0), 100, false, 0);
  EXPECT_EQ(h.slots(), 65536u);
  // 65536 + 100 was overwritten by 65536 + 65536 + 100; a report of the newer one matches
  auto m = h.onFeedback(Fb(100, 1, 1, {0x2001}, {4}), L(10));
  Expect(m, 1, {{65536 + 65536 + 100, true, 1000}});
  // numbers unwrap near the highest, so the overwritten 65636 can no longer be named
  EXPECT_EQ(h.highest(), 65536 + 69999);
}

}  // namespace
}  // namespace orvy::bwe
