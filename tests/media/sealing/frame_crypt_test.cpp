/*
 * Runs FrameCrypt from sealing to opening on a clock the tests move by hand, mostly with alice as
 * sender and bob as receiver. SetKeys brings in an epoch's keys, Seal spends a counter and appends
 * the tag and header, and opening reports by its error text whether the trailer, the key, the tag
 * or the replay window stopped a frame. A refused Seal shows as an empty result. State builds up
 * within a test: a receiver opens a sealed frame once, and epochs switch and expire as the clock
 * advances, so the order of the steps matters.
 */
#include "media/sealing/frame_crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "crypt_fixture.h"
#include "media/sealing/h264_clear.h"

namespace orvy::media {
namespace {

using testing::Bytes;
using testing::CallTest;
using testing::Cat;
using testing::HeadOf;
using testing::Hex;
using testing::Ms;
using testing::OpenError;
using testing::RoomKeys;

const Bytes kOpus = Hex("fc0102030405060708090a0b0c0d0e0f");
// SPS, PPS, an IDR slice (three-byte start code), a delimiter and filler data.
const Bytes kAccessUnit = Hex(
    "0000000109f0" "0000000167640016acd9" "0000000168ebe3cb" "000001658880" "1122334455667788"
    "0000010cffffff" "000001658880" "99aabbccddeeff");

TEST_F(CallTest, NothingGoesOutWithoutKeys) {
  EXPECT_FALSE(alice.Ready());
  EXPECT_TRUE(alice.Seal(FrameCodec::whole, kOpus).empty());
  BothSetKeys(1);
  Bytes sealed = alice.Seal(FrameCodec::whole, kOpus);
  // The frame is well formed, but carol was given no keys, so it is the key lookup that fails.
  FrameCrypt carol(clock.fn());
  EXPECT_EQ(OpenError(carol, sealed), "no key for this frame");
}

TEST_F(CallTest, RoundTripsEveryCodec) {
  BothSetKeys(3);
  EXPECT_TRUE(alice.Ready());
  // opened is kept apart from frame because sealing H.264 normalises the access unit first, so the
  // receiver gets the normalised form and not the sender's bytes.
  struct Case {
    const char* name;
    FrameCodec codec;
    Bytes frame;
    Bytes opened;
  };
  const Case cases[] = {
      {"opus", FrameCodec::whole, kOpus, kOpus},
      {"empty opus", FrameCodec::whole, {}, {}},
      {"large whole frame", FrameCodec::whole, Bytes(70000, 0x3C), Bytes(70000, 0x3C)},
      {"access unit", FrameCodec::h264, kAccessUnit, NormalizeH264(kAccessUnit)},
      {"access unit without start codes", FrameCodec::h264, Hex("65888011"), {}},
  };
  for (const Case& c : cases) {
    Bytes sealed = alice.Seal(c.codec, c.frame);
    // This holds for the empty frame too: tag and trailer are still added, so an empty result can
    // only mean a refusal.
    ASSERT_FALSE(sealed.empty()) << c.name;
    EXPECT_TRUE(Sealed(sealed)) << c.name;
    auto opened = bob.OpenFrom(sealed);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().text();
    EXPECT_EQ(opened->frame, c.opened) << c.name;
    EXPECT_EQ(opened->leader, "") << c.name;
  }
}

TEST_F(CallTest, OpusFrameLayout) {
  alice.SetKeys(5, 3, RoomKeys(5, {3}));
  Bytes sealed = alice.Seal(FrameCodec::whole, kOpus);
  // 12 bytes of tag, 4 of header and 3 of trailer end follow the body.
  ASSERT_EQ(sealed.size(), kOpus.size() + 12 + 4 + 3);
  // Counter 1, epoch 5, leaf 3 and no clear ranges, then the length byte 13 hex, which is 19 = 12
  // + 4 + 3, then the two marker bytes.
  EXPECT_EQ(Bytes(sealed.end() - 7, sealed.end()), Hex("0105030013f07a"));
  for (int i = 2; i < 200; ++i) alice.Seal(FrameCodec::whole, kOpus);
  Bytes two_hundredth = alice.Seal(FrameCodec::whole, kOpus);
  // The loop spent counters 2 to 199. Counter 200 takes two bytes, low seven bits first: 200 = 1 *
  // 128 + 72, so c8 (72 with the continuation bit) and 01. The header grows by one byte and the
  // length byte goes from 13 to 14 hex.
  EXPECT_EQ(Bytes(two_hundredth.end() - 8, two_hundredth.end()), Hex("c801050300" "14f07a"));
}

TEST_F(CallTest, AccessUnitKeepsItsClearRanges) {
  BothSetKeys(1);
  Bytes normalized = NormalizeH264(kAccessUnit);
  // The ranges are offsets into the normalised unit, so they must be taken from it and not from
  // kAccessUnit.
  auto ranges = H264Clear(normalized);
  Bytes sealed = alice.Seal(FrameCodec::h264, kAccessUnit);
  ASSERT_FALSE(sealed.empty());
  auto parsed = ParseSealed(sealed);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->head.ranges, ranges);
  // Encryption keeps the length, so a clear range lies at the same offset in the sealed body as in
  // the normalised unit.
  ASSERT_EQ(parsed->body.size(), normalized.size());
  for (const FrameRange& r : ranges) {
    EXPECT_TRUE(std::equal(normalized.begin() + r.off, normalized.begin() + r.off + r.n,
                           parsed->body.begin() + r.off));
  }
  EXPECT_NE(Bytes(parsed->body.begin(), parsed->body.end()), normalized);
  // Encrypted bytes, tag and header must not form a start code by chance, since H.264 parsers
  // would split the frame there. Those inside the clear ranges are the ones allowed.
  EXPECT_TRUE(StartCodesOnly(sealed, AllowedStartCodes(normalized, ranges)));
}

TEST_F(CallTest, ReplayWindow) {
  BothSetKeys(1);
  std::vector<Bytes> frames;
  // Counters 1 to 4098, so frames[i] carries counter i + 1.
  for (int i = 0; i < 4098; ++i) frames.push_back(alice.Seal(FrameCodec::whole, kOpus));
  ASSERT_EQ(OpenError(bob, frames[0]), "opened");
  EXPECT_EQ(OpenError(bob, frames[0]), "replayed frame");
  ASSERT_EQ(OpenError(bob, frames.back()), "opened");  // counter 4098
  // Counter 1 is now 4097 below the highest, outside the window. Such a frame gets the same error
  // as one that was seen.
  EXPECT_EQ(OpenError(bob, frames[0]), "replayed frame");
  EXPECT_EQ(OpenError(bob, frames[1]), "opened");  // counter 2, exactly 4096 below
  EXPECT_EQ(OpenError(bob, frames[1]), "replayed frame");
}

TEST_F(CallTest, ReplayNearTheEndOfTheCounter) {
  const uint32_t top = 0xFFFFFFFF;
  // The second argument is the last counter spent, so the first frame gets top - 4099 and the
  // 4100th gets top.
  FrameCrypt late(clock.fn(), top - 4100);
  late.SetKeys(1, 1, RoomKeys(1, {1, 2}));
  bob.SetKeys(1, 2, RoomKeys(1, {1, 2}));
  std::vector<Bytes> frames;  // counters top - 4099 .. top
  for (int i = 0; i < 4100; ++i) frames.push_back(late.Seal(FrameCodec::whole, kOpus));
  EXPECT_EQ(HeadOf(frames.back()).counter, top);
  EXPECT_TRUE(late.Seal(FrameCodec::whole, kOpus).empty()) << "the counter never wraps";
  // Asked twice, as the refusal must last and not give way to a restart on the next call.
  EXPECT_TRUE(late.Seal(FrameCodec::whole, kOpus).empty());

  ASSERT_EQ(OpenError(bob, frames.back()), "opened");
  // This is frames[2], counter top - 4097. It was never opened, so the error comes from its age
  // alone; frames[3], at top - 4096, is the oldest that still opens.
  EXPECT_EQ(OpenError(bob, frames[4100 - 1 - 4097]), "replayed frame");
  EXPECT_EQ(OpenError(bob, frames[4100 - 1 - 4096]), "opened");
}

TEST_F(CallTest, FrameKeyChangesWithTheGeneration) {
  // The first seal spends ffffff hex, the last counter of generation 0, and the next spends
  // 1000000 hex, the first of generation 1. Generation is the counter's top byte.
  FrameCrypt sender(clock.fn(), (1u << 24) - 2);
  sender.SetKeys(1, 1, RoomKeys(1, {1}));
  bob.SetKeys(1, 2, RoomKeys(1, {1, 2}));
  Bytes last_of_0 = sender.Seal(FrameCodec::whole, kOpus);
  Bytes first_of_1 = sender.Seal(FrameCodec::whole, kOpus);
  EXPECT_EQ(HeadOf(last_of_0).counter >> 24, 0u);
  EXPECT_EQ(HeadOf(first_of_1).counter >> 24, 1u);
  EXPECT_EQ(OpenError(bob, last_of_0), "opened");
  // bob is told nothing of the change: he has to derive the second frame key from the counter in
  // the header.
  EXPECT_EQ(OpenError(bob, first_of_1), "opened");
}

// Which epoch (and leaf) seals over time as epochs arrive.
TEST(FrameCryptEpochs, SwitchTimeline) {
  // Arrivals and checks must be listed in rising time, because the loop walks both lists once and
  // the clock is moved forward to each.
  struct Arrival {
    int64_t at_ms;
    uint64_t epoch;
  };
  struct Check {
    int64_t at_ms;
    uint64_t sends;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Check> checks;
  };
  // A later epoch waits 1200 ms from its own arrival: epochs arriving at 100 and 600 take over at
  // 1300 and 1800. In "the highest ripe epoch wins", epoch 2 ripens at 1800, but epoch 3 has been
  // sending since 1300, so 2 is passed over.
  const Case cases[] = {
      {"the first epoch sends at once", {{0, 1}}, {{0, 1}}},
      {"a higher epoch sends 1.2 s after it arrived", {{0, 1}, {1000, 2}}, {{2199, 1}, {2200, 2}}},
      {"epoch 0 gives way at once", {{0, 0}, {100, 4}}, {{100, 4}}},
      {"two pending epochs switch in turn", {{0, 1}, {100, 2}, {600, 3}},
       {{1299, 1}, {1300, 2}, {1799, 2}, {1800, 3}}},
      {"the highest ripe epoch wins", {{0, 1}, {100, 3}, {600, 2}}, {{1299, 1}, {1300, 3}, {5000, 3}}},
      {"a lower epoch never sends", {{0, 5}, {100, 4}}, {{5000, 5}}},
      {"several ripen while idle", {{0, 1}, {100, 2}, {200, 3}}, {{9000, 3}}},
  };
  for (const Case& c : cases) {
    testing::FakeClock clock;
    FrameCrypt crypt(clock.fn());
    auto start = clock.now();
    size_t next = 0;
    for (const Check& check : c.checks) {
      // Arrivals due at the very time of the check go in first, so a check at 100 ms sees an epoch
      // that arrived at 100 ms.
      while (next < c.arrivals.size() && c.arrivals[next].at_ms <= check.at_ms) {
        // Advance takes a step, not a time, so the target is turned into the distance from now.
        clock.Advance(start + Ms(c.arrivals[next].at_ms) - clock.now());
        // Leaf numbers differ per epoch, so the sender field shows the leaf switched too.
        uint64_t e = c.arrivals[next].epoch;
        crypt.SetKeys(e, static_cast<uint32_t>(10 + e), RoomKeys(e, {static_cast<uint32_t>(10 + e)}));
        ++next;
      }
      clock.Advance(start + Ms(check.at_ms) - clock.now());
      auto head = HeadOf(crypt.Seal(FrameCodec::whole, kOpus));
      EXPECT_EQ(head.epoch, check.sends) << c.name << " at " << check.at_ms << " ms";
      EXPECT_EQ(head.sender, 10 + check.sends) << c.name << " at " << check.at_ms << " ms";
    }
  }
}

TEST_F(CallTest, OldEpochOpensFor10SecondsAfterANewerArrived) {
  BothSetKeys(1);
  std::vector<Bytes> old;
  // Three frames, because one that opened would later fail as a replay and hide whether the key
  // was gone.
  for (int i = 0; i < 3; ++i) old.push_back(alice.Seal(FrameCodec::whole, kOpus));
  clock.Advance(Ms(500));
  // Epoch 2 arrives at 500 ms. That instant starts both the 1.2 s until alice seals with it and
  // the 10 s for which bob still opens epoch 1.
  BothSetKeys(2);
  clock.Advance(Ms(1199));
  EXPECT_EQ(HeadOf(alice.Seal(FrameCodec::whole, kOpus)).epoch, 1u);
  clock.Advance(Ms(1));
  EXPECT_EQ(HeadOf(alice.Seal(FrameCodec::whole, kOpus)).epoch, 2u);

  // 1200 of the 10000 ms have already passed. The limit itself still counts as in time; one
  // millisecond more does not.
  clock.Advance(Ms(10000 - 1200));  // exactly 10 s after epoch 2 arrived
  EXPECT_EQ(OpenError(bob, old[0]), "opened");
  clock.Advance(Ms(1));
  EXPECT_EQ(OpenError(bob, old[1]), "no key for this frame");
  EXPECT_EQ(OpenError(bob, old[2]), "no key for this frame");
}

TEST_F(CallTest, LowerEpochsAreRemovedByTheNextKeys) {
  BothSetKeys(1);
  Bytes old = alice.Seal(FrameCodec::whole, kOpus);
  BothSetKeys(2);
  // No frame is opened between the expiry and the next keys, so epoch 1 is still untouched when
  // epoch 3 arrives.
  clock.Advance(Ms(10001));
  BothSetKeys(3);  // removes epoch 1, whose time ran out
  EXPECT_EQ(OpenError(bob, old), "no key for this frame");
}

TEST_F(CallTest, KeysOfAHeldEpochChangeNothing) {
  BothSetKeys(1);
  // Both the leaf and the keys differ from those held. The sender field shows that the leaf stayed
  // 1, and bob opening the frame shows that the key stayed too.
  alice.SetKeys(1, 9, RoomKeys(7, {1, 2, 9}));
  Bytes sealed = alice.Seal(FrameCodec::whole, kOpus);
  EXPECT_EQ(HeadOf(sealed).sender, 1u);
  EXPECT_EQ(OpenError(bob, sealed), "opened");
}

TEST_F(CallTest, ClearForgetsKeysButNotTheCounter) {
  BothSetKeys(1);
  EXPECT_EQ(HeadOf(alice.Seal(FrameCodec::whole, kOpus)).counter, 1u);
  alice.SetPlain(true);
  // Clear also ends plain mode; otherwise the next Seal would pass the frame out unencrypted
  // instead of refusing it.
  alice.Clear();
  EXPECT_FALSE(alice.Plain());
  EXPECT_FALSE(alice.Ready());
  EXPECT_TRUE(alice.Seal(FrameCodec::whole, kOpus).empty());
  alice.SetKeys(1, 1, RoomKeys(1, {1, 2}));
  // The same epoch's keys came back, and AES-GCM must not use a nonce twice under one key, so the
  // counter goes on from 1. The refused Seal above spent none.
  EXPECT_EQ(HeadOf(alice.Seal(FrameCodec::whole, kOpus)).counter, 2u);
}

TEST_F(CallTest, PlainModePassesFramesUnchanged) {
  BothSetKeys(1);
  Bytes sealed = alice.Seal(FrameCodec::whole, kOpus);
  bob.SetPlain(true);
  EXPECT_TRUE(bob.Ready());
  EXPECT_EQ(bob.Seal(FrameCodec::whole, kOpus), kOpus);
  // Plain mode skips the normalising as well, so even the three-byte start codes stay as they
  // were.
  EXPECT_EQ(bob.Seal(FrameCodec::h264, kAccessUnit), kAccessUnit);
  auto opened = bob.OpenFrom(sealed);
  ASSERT_TRUE(opened.ok());
  // A sealed frame is handed on with its trailer, not opened, although bob holds the key for it.
  EXPECT_EQ(opened->frame, sealed);
  EXPECT_EQ(opened->frame, *bob.Open(sealed));
  EXPECT_EQ(*bob.Open(kOpus), kOpus);
  bob.SetPlain(false);
  // The keys outlast plain mode, and the frame passed through earlier was not marked as seen, so
  // it opens now.
  EXPECT_EQ(OpenError(bob, sealed), "opened");
}

TEST_F(CallTest, OpenErrors) {
  BothSetKeys(1);
  Bytes good = alice.Seal(FrameCodec::whole, kOpus);
  Bytes tampered = good;
  // Changes the first body byte and leaves the header alone, so the key is found and the tag check
  // has to catch it. It shares its counter with good, which is what makes the last expectation
  // below meaningful.
  tampered[0] ^= 1;
  FrameCrypt dave(clock.fn());  // leaf 7 of epoch 1, unknown to bob
  dave.SetKeys(1, 7, RoomKeys(1, {7}));
  struct Case {
    const char* name;
    Bytes frame;
    std::string error;
  };
  // The smallest length byte is 19, with one byte for each of the four header fields, so 18 is
  // refused. In "range past the body", 15 hex is 21 = 12 + 6 + 3, which leaves a body of no bytes,
  // while the header claims one clear range of 5 bytes at offset 0.
  const Case cases[] = {
      {"two bytes", {0xF0, 0x7A}, "frame not sealed"},
      {"plain opus", kOpus, "frame not sealed"},
      {"length byte 18", {18, 0xF0, 0x7A}, "bad trailer"},
      {"range past the body", Cat({Bytes(12, 0), Hex("010101010005"), Hex("15f07a")}), "bad ranges"},
      {"unknown leaf", dave.Seal(FrameCodec::whole, kOpus), "no key for this frame"},
      {"tampered", tampered, "cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenError(bob, c.frame), c.error) << c.name;
  }
  FrameCrypt erin(clock.fn());  // an epoch bob never held
  erin.SetKeys(8, 1, RoomKeys(8, {1}));
  EXPECT_EQ(OpenError(bob, erin.Seal(FrameCodec::whole, kOpus)), "no key for this frame");
  // A frame that failed to decrypt leaves the window as it was.
  EXPECT_EQ(OpenError(bob, good), "opened");
}

TEST_F(CallTest, TooManyClearRangesAreNotSentAndLoggedOnce) {
  BothSetKeys(1);
  Bytes au;
  // Each slice brings a clear range of its own, so 130 slices make the 130 ranges named in the log
  // line.
  for (int i = 0; i < 130; ++i) au = Cat({au, Hex("00000001419a1122")});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(alice.Seal(FrameCodec::h264, au).empty());
  EXPECT_TRUE(alice.Seal(FrameCodec::h264, au).empty());
  std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "frames: a frame of 130 clear ranges is too many to seal; such frames don't go out";
  // The search starts again just past the first hit, so a second copy of the line from the second
  // Seal would be found.
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  // The refusal concerns that frame alone; the sender goes on working.
  EXPECT_FALSE(alice.Seal(FrameCodec::whole, kOpus).empty());
}

TEST_F(CallTest, StrayStartCodeInTheHeaderSpendsTenCounters) {
  // Epoch 0 by leaf 0 with one clear range: the header holds counter, 00 00 01.
  FrameCrypt zero(clock.fn());
  zero.SetKeys(0, 0, RoomKeys(0, {0}));
  // Epoch 0, leaf 0 and range count 1 give 00 00 01 whatever the counter is, so another attempt
  // cannot help. Seal gives up after counters 1 to 10, and the next frame gets 11.
  EXPECT_TRUE(zero.Seal(FrameCodec::h264, Hex("00000001419a112233")).empty());
  EXPECT_EQ(HeadOf(zero.Seal(FrameCodec::whole, kOpus)).counter, 11u);
}

// A frame sealed again after a stray start code is sealed from the access unit, not from
// what the spent attempt left: it opens to the normalised unit. The SPS at the end keeps
// its trailing zeros clear, so a tag beginning with 01 spends an attempt.
TEST_F(CallTest, FrameSealedAgainOpensWhole) {
  BothSetKeys(1);
  const Bytes au = Hex("000001658880112233445566" "0000000167aa0000");
  const Bytes normalized = NormalizeH264(au);
  int again = 0;
  uint32_t last = 0;
  // A tag begins with 01 about once in 256 frames, so 3000 frames give around a dozen such cases.
  for (int i = 0; i < 3000; ++i) {
    Bytes sealed = alice.Seal(FrameCodec::h264, au);
    ASSERT_FALSE(sealed.empty());
    uint32_t counter = HeadOf(sealed).counter;
    // A step of one means the first attempt went out. A gap means at least one counter was spent
    // on an attempt that was dropped, and those are the frames worth opening.
    if (counter == last + 1) {
      last = counter;
      continue;
    }
    last = counter;
    ++again;
    auto opened = bob.Open(sealed);
    ASSERT_TRUE(opened.ok()) << counter;
    EXPECT_EQ(*opened, normalized) << counter;
  }
  // Without a single repeated attempt the loop would have checked nothing.
  EXPECT_GT(again, 0);
}

TEST_F(CallTest, ThreadsSealAndOpenAtOnce) {
  BothSetKeys(1);
  constexpr int kThreads = 4, kFrames = 500;
  // Sized before the threads start, so each thread appends to a list of its own and the outer
  // vector never moves.
  std::vector<std::vector<Bytes>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        sealed[t].push_back(alice.Seal(t % 2 ? FrameCodec::h264 : FrameCodec::whole,
                                       t % 2 ? kAccessUnit : kOpus));
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  std::set<uint32_t> counters;
  for (auto& list : sealed) {
    for (auto& f : list) counters.insert(HeadOf(f).counter);
  }
  // Distinct values are counted, not a closed run from 1 to 2000, because an H.264 frame may spend
  // more than one counter.
  EXPECT_EQ(counters.size(), static_cast<size_t>(kThreads * kFrames));

  // Two threads open every frame list at once: each frame opens exactly once.
  std::atomic<int> opened{0}, replayed{0}, other{0};
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads for four lists: threads 0 and 1 take list 0, 2 and 3 take list 1, and so on.
      // Of the two tries at a frame one must open and the other be a replay, 2000 of each. The
      // number of frames stays well below the window of 4096, which keeps frames from being
      // refused for age when the lists are read in mixed order.
      for (const Bytes& f : sealed[t / 2]) {
        std::string e = OpenError(bob, f);
        (e == "opened" ? opened : e == "replayed frame" ? replayed : other)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(opened.load(), kThreads * kFrames);
  EXPECT_EQ(replayed.load(), kThreads * kFrames);
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace orvy::media
