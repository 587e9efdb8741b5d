#include "internal/fec/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <map>
#include <random>
#include <vector>

#include "fec_test_util.h"
#include "internal/fec/encoder.h"

namespace orvy::fec {
namespace {

struct Group {
  std::vector<Packet> media;
  std::vector<std::pair<uint16_t, SharedBytes>> parity;  // sequence number, payload
};

// Encodes one group of the given media packets with k parity packets, numbered right
// after the group as the sender numbers them.
Group Encode(Encoder& enc, std::vector<Packet> media, int k) {
  Group g;
  for (auto& p : media) enc.Add(p);
  auto payloads = enc.Flush(k);
  uint16_t next = uint16_t(media.back().seq + 1);
  for (auto& b : payloads) g.parity.push_back({next++, SharedBytes(std::move(b))});
  g.media = std::move(media);
  return g;
}

// Group of media packets 100, 101 and 103 (102 never sent) with random payloads.
std::vector<Packet> SmallGroup(std::mt19937& rng) {
  return {MakePacket(100, RandomBytes(rng, 30), 9000, false, 96),
          MakePacket(101, RandomBytes(rng, 1), 9000, false, 96),
          MakePacket(103, RandomBytes(rng, 12), 9001, true, 97)};
}

TEST(Decoder, OneLossIsRebuiltFromTheXorRow) {
  std::mt19937 rng(1);
  Encoder enc;
  Group g = Encode(enc, SmallGroup(rng), 2);
  ASSERT_EQ(g.parity[0].first, 104);
  ASSERT_EQ(g.parity[1].first, 105);
  Decoder dec;
  EXPECT_TRUE(dec.Media(g.media[0]).empty());
  EXPECT_TRUE(dec.Media(g.media[2]).empty());
  auto r = dec.Parity(g.parity[0].first, g.parity[0].second);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.rebuilt.size(), 1u);
  EXPECT_TRUE(SamePacket(r.rebuilt[0], g.media[1]));
  EXPECT_TRUE(dec.Has(101));
  // The second parity packet finds the group closed.
  r = dec.Parity(g.parity[1].first, g.parity[1].second);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.rebuilt.empty());
  // So does the late original.
  EXPECT_TRUE(dec.Media(g.media[1]).empty());
}

TEST(Decoder, TwoLossesFromParityRowsOneAndThree) {
  std::mt19937 rng(2);
  std::vector<Packet> media;
  for (uint16_t s = 65533; s != 3; ++s) media.push_back(MakePacket(s, RandomBytes(rng, rng() % 1300)));
  Encoder enc;
  Group g = Encode(enc, media, 4);
  Decoder dec;
  for (size_t i = 0; i < media.size(); ++i) {
    if (i != 1 && i != 4) {
      EXPECT_TRUE(dec.Media(media[i]).empty());
    }
  }
  EXPECT_TRUE(dec.Parity(g.parity[1].first, g.parity[1].second).rebuilt.empty());
  auto r = dec.Parity(g.parity[3].first, g.parity[3].second);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.rebuilt.size(), 2u);
  EXPECT_TRUE(SamePacket(r.rebuilt[0], media[1]));
  EXPECT_TRUE(SamePacket(r.rebuilt[1], media[4]));
}

TEST(Decoder, KindKnowsMediaAndParityPositions) {
  std::mt19937 rng(3);
  Decoder dec;
  EXPECT_EQ(dec.Kind(100), Slot::none);  // before the first packet
  EXPECT_FALSE(dec.Has(100));
  Encoder enc;
  Group g = Encode(enc, SmallGroup(rng), 2);
  ASSERT_TRUE(dec.Parity(g.parity[1].first, g.parity[1].second).ok);
  EXPECT_EQ(dec.Kind(99), Slot::none);
  for (uint16_t s : {100, 101, 102, 103}) EXPECT_EQ(dec.Kind(s), Slot::media) << s;
  for (uint16_t s : {104, 105}) EXPECT_EQ(dec.Kind(s), Slot::parity) << s;
  EXPECT_EQ(dec.Kind(106), Slot::none);
}

// A group whose parity packets were all lost is still known by its shape, which the next
// group's parity carries, so a frame assembler need not wait for its parity positions.
TEST(Decoder, ShapeOfAGroupWithoutParityComesWithTheNextGroup) {
  std::mt19937 rng(4);
  Encoder enc;
  std::vector<Packet> first, second;
  for (uint16_t s = 65534; s != 2; ++s) first.push_back(MakePacket(s, RandomBytes(rng, 5)));
  Group a = Encode(enc, first, 2);  // parity at 2 and 3, both lost
  for (uint16_t s = 4; s < 8; ++s) second.push_back(MakePacket(s, RandomBytes(rng, 5)));
  Group b = Encode(enc, second, 1);
  Decoder dec;
  for (auto& p : first) dec.Media(p);
  for (auto& p : second) dec.Media(p);
  EXPECT_EQ(dec.Kind(2), Slot::none);
  ASSERT_TRUE(dec.Parity(b.parity[0].first, b.parity[0].second).ok);
  EXPECT_EQ(dec.Kind(65535), Slot::media);
  EXPECT_EQ(dec.Kind(2), Slot::parity);
  EXPECT_EQ(dec.Kind(3), Slot::parity);
  EXPECT_EQ(dec.Kind(8), Slot::parity);
}

TEST(Decoder, LostParityAnswersEachMissingParityPositionOnce) {
  std::mt19937 rng(5);
  Encoder enc;
  std::vector<Packet> media;
  for (uint16_t s = 10; s < 13; ++s) media.push_back(MakePacket(s, RandomBytes(rng, 8)));
  Group g = Encode(enc, media, 4);  // parity 13..16
  Decoder dec;
  for (auto& p : media) dec.Media(p);
  dec.Parity(g.parity[0].first, g.parity[0].second);
  dec.Parity(g.parity[2].first, g.parity[2].second);  // highest is 15 now
  EXPECT_EQ(dec.LostParity(), std::vector<uint16_t>{14});
  EXPECT_TRUE(dec.LostParity().empty());
  dec.Media(MakePacket(17, {1}));
  EXPECT_EQ(dec.LostParity(), std::vector<uint16_t>{16});
  EXPECT_TRUE(dec.LostParity().empty());
}

TEST(Decoder, LostParityReportsNoMoreThanMediaHeld) {
  std::mt19937 rng(6);
  Encoder enc;
  std::vector<Packet> media = {MakePacket(10, {1}), MakePacket(11, {2})};
  Group g = Encode(enc, media, 8);  // parity 12..19
  Decoder dec;
  dec.Media(media[0]);
  dec.Parity(g.parity[7].first, g.parity[7].second);  // rebuilds 11: two media held
  dec.Media(MakePacket(40, {1}));                     // three media held
  EXPECT_EQ(dec.LostParity(), (std::vector<uint16_t>{12, 13, 14}));
}

Group Small(std::mt19937& rng) {
  Encoder enc;
  return Encode(enc, SmallGroup(rng), 2);
}

std::vector<uint8_t> Bytes(const SharedBytes& b) { return {b.span().begin(), b.span().end()}; }

// Parity packets that must be turned away, each a small change to a good one. Those marked
// `after_first` come after the group's first parity packet was accepted.
TEST(Decoder, RejectsMalformedAndInconsistentParity) {
  struct Case {
    const char* name;
    bool after_first;
    uint16_t seq;
    std::function<void(std::vector<uint8_t>&)> change;  // of parity packet 1 (seq 105)
  };
  const Case cases[] = {
      {"shorter than the fixed header", false, 105, [](auto& b) { b.resize(9); }},
      {"version 2", false, 105, [](auto& b) { b[0] = 0x20; }},
      {"version 0", false, 105, [](auto& b) { b[0] = 0x00; }},
      {"no parity packets", false, 105, [](auto& b) { b[1] = 0; }},
      {"65 parity packets", false, 105, [](auto& b) { b[1] = 65; }},
      {"index not below n", false, 105, [](auto& b) { b[2] = 2; }},
      {"span 0", false, 105, [](auto& b) { b[3] = 0; }},
      {"no room for the field block", false, 105, [](auto& b) { b.resize(10 + 1 + 6); }},
      {"empty bitmap", false, 105, [](auto& b) { b[10] = 0; }},
      {"bitmap bit just past the span", false, 105, [](auto& b) { b[10] |= 0x08; }},
      {"bitmap bit at the end of its byte", false, 105, [](auto& b) { b[10] |= 0x01; }},
      {"base field off by one", false, 105, [](auto& b) { b[5] = 99; }},
      {"sequence number that does not fit the base", false, 106, [](auto&) {}},
      {"more than 128 media packets", false, 105 + 251,
       [](auto& b) {
         // Span 255 with every bit set: base 100 puts parity 1 at 100 + 255 + 1.
         std::vector<uint8_t> big(10 + 32 + 7, 0);
         std::copy(b.begin(), b.begin() + 10, big.begin());
         big[3] = 255;
         std::fill(big.begin() + 10, big.begin() + 42, 0xFF);
         big[41] = 0xFE;
         b = big;
       }},
      {"bitmap bit past a span of 255", false, 105 + 251,
       [](auto& b) {
         std::vector<uint8_t> big(10 + 32 + 7, 0);
         std::copy(b.begin(), b.begin() + 10, big.begin());
         big[3] = 255;
         big[10] = 0x80;
         big[41] = 0x01;
         b = big;
       }},
      {"n differs within the group", true, 105, [](auto& b) { b[1] = 3; }},
      {"span differs within the group", true, 106,
       [](auto& b) {
         b[3] = 5;
         b[10] = 0xD8;
       }},
      {"parity data length differs within the group", true, 105, [](auto& b) { b.push_back(0); }},
      {"media count differs within the group", true, 105, [](auto& b) { b[10] = 0xF0; }},
      {"other media of the same count", true, 105, [](auto& b) { b[10] = 0xB0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(8);
    Group g = Small(rng);
    Decoder dec;
    // Before the change 101 is missing; with `after_first`, 100 as well, and the group's
    // first parity packet was taken.
    if (!c.after_first) dec.Media(g.media[0]);
    dec.Media(g.media[2]);
    if (c.after_first) {
      ASSERT_TRUE(dec.Parity(g.parity[0].first, g.parity[0].second).ok);
    }
    std::vector<uint8_t> b = Bytes(g.parity[1].second);
    c.change(b);
    auto r = dec.Parity(c.seq, SharedBytes(b));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.rebuilt.empty());
    if (!c.after_first) {
      EXPECT_EQ(dec.Kind(104), Slot::none);
      // Nothing stuck: the good packet still rebuilds 101.
      auto good = dec.Parity(g.parity[1].first, g.parity[1].second);
      EXPECT_TRUE(good.ok);
      ASSERT_EQ(good.rebuilt.size(), 1u);
      EXPECT_TRUE(SamePacket(good.rebuilt[0], g.media[1]));
    } else {
      auto good = dec.Parity(g.parity[1].first, g.parity[1].second);
      EXPECT_TRUE(good.ok);
      ASSERT_EQ(good.rebuilt.size(), 2u);
      EXPECT_TRUE(SamePacket(good.rebuilt[0], g.media[0]));
      EXPECT_TRUE(SamePacket(good.rebuilt[1], g.media[1]));
    }
  }
}

TEST(Decoder, AcceptsButIgnoresStaleDuplicateAndSettledParity) {
  std::mt19937 rng(9);
  Group g = Small(rng);
  {
    SCOPED_TRACE("any version byte with the high four bits 1");
    Decoder dec;
    dec.Media(g.media[0]);
    dec.Media(g.media[2]);
    std::vector<uint8_t> b = Bytes(g.parity[0].second);
    b[0] = 0x1F;
    auto r = dec.Parity(104, SharedBytes(b));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.rebuilt.size(), 1u);
  }
  {
    SCOPED_TRACE("more than 2048 behind the highest");
    Decoder dec;
    dec.Media(MakePacket(uint16_t(105 + 2049), {1}));
    auto r = dec.Parity(g.parity[1].first, g.parity[1].second);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(dec.Kind(104), Slot::none);
  }
  {
    SCOPED_TRACE("the same index twice");
    Decoder dec;
    EXPECT_TRUE(dec.Parity(g.parity[0].first, g.parity[0].second).ok);
    EXPECT_TRUE(dec.Parity(g.parity[0].first, g.parity[0].second).ok);
    EXPECT_EQ(DecoderProbe::ParityBytes(dec), g.parity[0].second.size() - 11);
    dec.Media(g.media[0]);
    EXPECT_TRUE(dec.Media(g.media[1]).size() == 1);  // 103 from one parity packet
  }
  {
    SCOPED_TRACE("a group with nothing missing closes");
    Decoder dec;
    for (auto& p : g.media) dec.Media(p);
    EXPECT_TRUE(dec.Parity(g.parity[0].first, g.parity[0].second).ok);
    EXPECT_EQ(DecoderProbe::Open(dec), 0u);
    EXPECT_EQ(DecoderProbe::ParityBytes(dec), 0u);
    EXPECT_TRUE(dec.Parity(g.parity[1].first, g.parity[1].second).ok);
    EXPECT_EQ(DecoderProbe::ParityBytes(dec), 0u);
  }
}

TEST(Decoder, MediaOutsideTheWindowIsIgnored) {
  Decoder dec;
  dec.Media(MakePacket(5000, {1}));
  EXPECT_TRUE(dec.Media(MakePacket(5000 - 2049, {1})).empty());
  EXPECT_FALSE(dec.Has(5000 - 2049));
  dec.Media(MakePacket(5000 - 2048, {1}));
  EXPECT_TRUE(dec.Has(5000 - 2048));
  // Sequence numbers wrap but extended ones keep increasing.
  Decoder wrap;
  for (uint32_t s = 65000; s < 65536 + 600; ++s) wrap.Media(MakePacket(uint16_t(s), {1}));
  EXPECT_TRUE(wrap.Has(599));
  EXPECT_TRUE(wrap.Has(65535));
}

// A parity packet whose data decodes to a payload length past the block, or a held media
// packet longer than the parity data, closes the group without output.
TEST(Decoder, ImpossibleRebuildsGiveNothing) {
  std::mt19937 rng(10);
  Group g = Small(rng);
  {
    Decoder dec;
    dec.Media(g.media[0]);
    dec.Media(g.media[2]);
    std::vector<uint8_t> b = Bytes(g.parity[0].second);
    b[11 + 5] ^= 0x7F;  // the XOR row carries the missing packet's length
    auto r = dec.Parity(104, SharedBytes(b));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.rebuilt.empty());
    EXPECT_EQ(DecoderProbe::Open(dec), 0u);
    EXPECT_TRUE(dec.Parity(g.parity[1].first, g.parity[1].second).rebuilt.empty());
  }
  {
    Decoder dec;
    dec.Media(MakePacket(100, std::vector<uint8_t>(31)));  // one byte longer than any sent
    dec.Media(g.media[2]);
    auto r = dec.Parity(g.parity[0].first, g.parity[0].second);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.rebuilt.empty());
    EXPECT_EQ(DecoderProbe::Open(dec), 0u);
  }
}

// A parity packet for a group of two media packets, both missing, with `data` bytes of
// parity data; the sequence number puts the group at `base`.
std::pair<uint16_t, SharedBytes> HostileParity(uint16_t base, size_t data) {
  std::vector<uint8_t> b(11 + data, 0);
  b[0] = 0x10;
  b[1] = 1;
  b[3] = 2;
  b[4] = uint8_t(base >> 8);
  b[5] = uint8_t(base);
  b[10] = 0xC0;
  return {uint16_t(base + 2), SharedBytes(std::move(b))};
}

TEST(Decoder, AtMost64GroupsStayOpen) {
  Decoder dec;
  for (int i = 0; i <= 64; ++i) {
    auto [seq, payload] = HostileParity(uint16_t(1000 + 3 * i), 20);
    ASSERT_TRUE(dec.Parity(seq, payload).ok);
    EXPECT_LE(DecoderProbe::Open(dec), 64u);
  }
  EXPECT_EQ(DecoderProbe::Open(dec), 64u);
  EXPECT_EQ(DecoderProbe::ParityBytes(dec), 64u * 20);
  // The oldest group was closed: its media no longer make it rebuild.
  EXPECT_TRUE(dec.Media(MakePacket(1000, {})).empty());
  EXPECT_EQ(dec.Media(MakePacket(1000 + 3 * 64, {})).size(), 1u);
}

TEST(Decoder, ParityDataStaysWithinFourMebibytes) {
  Decoder dec;
  const size_t data = 70000;
  size_t stored = 0;
  for (int i = 0; i < 64; ++i) {
    auto [seq, payload] = HostileParity(uint16_t(1000 + 3 * i), data);
    ASSERT_TRUE(dec.Parity(seq, payload).ok);
    if (DecoderProbe::ParityBytes(dec) > stored) stored = DecoderProbe::ParityBytes(dec);
    ASSERT_LE(DecoderProbe::ParityBytes(dec), size_t(4) << 20);
    ASSERT_EQ(DecoderProbe::ParityBytes(dec), DecoderProbe::HeldParity(dec));
  }
  EXPECT_EQ(stored, 59 * data);  // 60 × 70000 would pass 4194304
  // Closing groups frees the budget for new parity.
  for (int i = 0; i < 10; ++i) dec.Media(MakePacket(uint16_t(1000 + 3 * i), {}));
  EXPECT_EQ(DecoderProbe::ParityBytes(dec), 49 * data);
}

// Random streams through one encoder and one decoder: groups of 1–128 packets with numbers
// left out, payloads of 0–1300 bytes, numbers wrapping past 65535, random losses, arrival
// orders, duplicates and parity before or after its media. Every media packet must come
// out exactly once, byte for byte, whether it arrived or was rebuilt; a group that lost
// no more media than parity it received loses nothing; with parity last and nothing lost
// nothing is rebuilt.
TEST(Decoder, RandomRoundTrips) {
  std::mt19937 rng(12345);
  for (int stream = 0; stream < 6; ++stream) {
    Encoder enc;
    Decoder dec;
    uint16_t seq = uint16_t(65536 - 700 - rng() % 2000);
    std::map<uint16_t, int> delivered;  // number of times each packet came out
    std::map<uint16_t, Packet> originals;
    int rebuilt_total = 0, lost_total = 0;

    auto deliver = [&](const std::vector<Packet>& rebuilt) {
      for (const Packet& p : rebuilt) {
        ++rebuilt_total;
        ASSERT_TRUE(originals.count(p.seq)) << p.seq;
        ASSERT_TRUE(SamePacket(p, originals[p.seq])) << p.seq;
        ASSERT_EQ(delivered[p.seq]++, 0) << "rebuilt twice or after arrival: " << p.seq;
      }
    };
    auto arrive = [&](const Packet& p) {
      bool fresh = !dec.Has(p.seq);
      auto rebuilt = dec.Media(p);
      if (fresh) {
        ASSERT_EQ(delivered[p.seq]++, 0) << p.seq;
      }
      deliver(rebuilt);
    };

    for (int group = 0; group < 250; ++group) {
      int n = 1 + int(rng() % 128);
      if (group % 7 == 0) n = 1 + int(rng() % 4);
      std::vector<Packet> media;
      uint16_t base = seq;
      for (int i = 0; i < n; ++i) {
        if (i > 0 && rng() % 10 == 0) ++seq;  // a number never added
        if (uint16_t(seq - base) > 254) break;
        size_t len = rng() % 1301;
        if (rng() % 5 == 0) len = rng() % 3;
        Packet p = MakePacket(seq++, RandomBytes(rng, len), rng(), rng() % 2, rng() % 128);
        originals[p.seq] = p;
        delivered.erase(p.seq);
        media.push_back(p);
      }
      int k = 1 + int(rng() % std::min<int>(64, 2 + int(media.size()) / 2));
      Group g = Encode(enc, media, k);
      seq = uint16_t(seq + k);

      // Losses: some parity, then no more media than parity received, or sometimes more.
      int mode = int(rng() % 4);  // 0 none lost, 1 recoverable, 2 recoverable, 3 too many
      std::vector<bool> parity_kept(k, true), media_kept(media.size(), true);
      if (mode != 0) {
        for (int j = 0; j < k; ++j) parity_kept[j] = rng() % 3 != 0;
      }
      int received = int(std::count(parity_kept.begin(), parity_kept.end(), true));
      int lose = 0;
      // A small group can receive more parity than it has media to lose.
      if (mode == 1 || mode == 2) lose = std::min<int>(int(media.size()), received == 0 ? 0 : int(rng() % (received + 1)));
      if (mode == 3) lose = std::min<int>(int(media.size()), received + 1 + int(rng() % 3));
      const bool recoverable = lose <= received;
      std::vector<int> order(media.size());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      for (int i = 0; i < lose; ++i) media_kept[order[i]] = false;
      lost_total += lose;

      struct Event {
        bool parity;
        int index;
      };
      std::vector<Event> media_events, parity_events;
      for (size_t i = 0; i < media.size(); ++i) {
        if (media_kept[i]) media_events.push_back({false, int(i)});
      }
      for (int j = 0; j < k; ++j) {
        if (parity_kept[j]) parity_events.push_back({true, j});
      }
      int arrangement = int(rng() % 3);  // parity last, parity first, all mixed
      std::vector<Event> events;
      if (arrangement == 1) events = parity_events;
      events.insert(events.end(), media_events.begin(), media_events.end());
      if (arrangement != 1) events.insert(events.end(), parity_events.begin(), parity_events.end());
      if (arrangement == 2) std::shuffle(events.begin(), events.end(), rng);
      for (int d = int(rng() % 4); d > 0 && !events.empty(); --d) {
        size_t i = rng() % events.size();  // a copy somewhere after its original
        Event copy = events[i];
        events.insert(events.begin() + i + 1 + rng() % (events.size() - i), copy);
      }

      const int rebuilt_before = rebuilt_total;
      for (const Event& e : events) {
        if (e.parity) {
          auto r = dec.Parity(g.parity[e.index].first, g.parity[e.index].second);
          ASSERT_TRUE(r.ok);
          deliver(r.rebuilt);
        } else {
          arrive(media[e.index]);
        }
        if (HasFatalFailure()) return;
      }
      for (size_t i = 0; i < media.size(); ++i) {
        const uint16_t s = media[i].seq;
        if (recoverable) {
          ASSERT_EQ(delivered[s], 1) << "group " << group << " packet " << s;
        } else if (!media_kept[i]) {
          ASSERT_EQ(delivered[s], 0) << s;
        }
      }
      if (mode == 0 && arrangement == 0) {
        ASSERT_EQ(rebuilt_total, rebuilt_before);
      }
      if (received > 0) {
        for (auto& p : media) ASSERT_EQ(dec.Kind(p.seq), Slot::media);
        for (auto& [s, payload] : g.parity) ASSERT_EQ(dec.Kind(s), Slot::parity);
      }
    }
    EXPECT_GT(rebuilt_total, lost_total / 2);
  }
}

// A long stream with losses, and a long hostile stream, keep the decoder's memory bounded.
TEST(Decoder, BoundedOverAMillionPackets) {
  auto check = [](const Decoder& dec) {
    ASSERT_LE(DecoderProbe::Media(dec), 2048u + 256 + 1);
    ASSERT_LE(DecoderProbe::Open(dec), 64u);
    ASSERT_LE(DecoderProbe::ParityBytes(dec), size_t(4) << 20);
    ASSERT_EQ(DecoderProbe::ParityBytes(dec), DecoderProbe::HeldParity(dec));
    ASSERT_LE(DecoderProbe::GaveUp(dec), 2048u + 256 + 1);
    ASSERT_LE(DecoderProbe::Unsettled(dec), DecoderProbe::Groups(dec));
    // Groups start within the window or within a record's reach before it.
    ASSERT_LE(DecoderProbe::Groups(dec), 2u * (2048 + 256 + 320));
  };
  {
    std::mt19937 rng(77);
    Encoder enc;
    Decoder dec;
    uint16_t seq = 0;
    std::vector<uint8_t> payload(12);
    for (int sent = 0; sent < 1000000;) {
      std::vector<Packet> media;
      for (int i = 0; i < 16; ++i, ++sent) {
        payload[0] = uint8_t(sent);
        media.push_back(MakePacket(seq++, payload));
      }
      Group g = Encode(enc, media, 2);
      seq = uint16_t(seq + 2);
      for (auto& p : media) {
        if (rng() % 20 != 0) dec.Media(p);
      }
      for (auto& [s, b] : g.parity) {
        if (rng() % 10 != 0) dec.Parity(s, b);
      }
      if (sent % 4096 == 0) {
        dec.LostParity();
        check(dec);
        if (HasFatalFailure()) return;
      }
    }
  }
  {
    // Headers that are mostly well formed, around a slowly advancing number, with media
    // mixed in so that rebuilds happen.
    std::mt19937 rng(78);
    Decoder dec;
    uint32_t centre = 0;
    for (int i = 0; i < 1000000; ++i) {
      uint16_t seq = uint16_t(centre + rng() % 3000 - 2500);
      if (i % 3 == 0) {
        dec.Media(MakePacket(seq, std::vector<uint8_t>(rng() % 40)));
      } else {
        int span = 1 + int(rng() % 255), n = 1 + int(rng() % 64), index = int(rng() % n);
        size_t bitmap = size_t(span + 7) / 8;
        std::vector<uint8_t> b(10 + bitmap + 7 + rng() % 200);
        for (auto& x : b) x = uint8_t(rng());
        b[0] = 0x10;
        b[1] = uint8_t(n);
        b[2] = uint8_t(index);
        b[3] = uint8_t(span);
        uint16_t base = uint16_t(seq - index - span);
        b[4] = uint8_t(base >> 8);
        b[5] = uint8_t(base);
        if (span % 8) b[10 + bitmap - 1] &= uint8_t(0xFF << (8 - span % 8));
        dec.Parity(seq, SharedBytes(std::move(b)));
      }
      if (i % 50 == 0) centre += 7;
      if (i % 4096 == 0) {
        dec.LostParity();
        check(dec);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace orvy::fec
