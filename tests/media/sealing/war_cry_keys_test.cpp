/*
 * Runs two frame crypts, alice as the leader and bob as a listener, on a clock that moves only
 * when a test advances it. Send keys go to alice by war cry id and generation and wait 800 ms
 * before they seal. Received keys go to bob, who opens what alice sealed or answers with an error
 * text. The tests follow a frame from sealing through its header to opening, and pin down when
 * keys take over, expire, are refused or are evicted. A frame opens once, so tests that open
 * repeatedly seal several.
 */
#include "media/sealing/war_cry_keys.h"

#include <gtest/gtest.h>

#include "crypt_fixture.h"

namespace orvy::media {
namespace {

using testing::Bytes;
using testing::CallTest;
using testing::HeadOf;
using testing::Hex;
using testing::KeyOf;
using testing::Ms;
using testing::OpenError;

const Bytes kOpusFrame = Hex("fc0102030405060708090a0b0c0d0e0f");
constexpr uint64_t kCry = 42;

// Gives each generation used here its own key, from the byte 0xA0 + generation (9 gives 0xA9). It
// returns Bytes, not a FrameKey, because the setters take keys of unchecked length; the tables
// below pass 15 and 17 bytes to see them refused.
Bytes CryKey(uint32_t generation) {
  FrameKey k = KeyOf(static_cast<uint8_t>(0xA0 + generation));
  return Bytes(k.begin(), k.end());
}

// Alice leads a war cry; bob listens in another room with the keys the page hands over.
class WarCryTest : public CallTest {
 protected:
  // Hands both sides the same key without moving the clock: bob can open at once, while alice
  // still has her 800 ms to wait.
  void BothGet(uint32_t generation) {
    alice.SetWarCrySend(kCry, generation, CryKey(generation));
    EXPECT_TRUE(bob.SetWarCryKey(kCry, generation, "alice", CryKey(generation)));
  }
  // Seals a real frame, so each successful call uses up a frame counter. The answer 0 for "nothing
  // sealed" is unambiguous, since generation 0 is refused as a send key.
  uint32_t SealedGeneration() {
    Bytes sealed = alice.SealWarCry(FrameCodec::whole, kOpusFrame);
    return sealed.empty() ? 0 : HeadOf(sealed).sender;
  }
};

TEST_F(WarCryTest, AGenerationSeals800MsAfterItArrived) {
  BothGet(1);
  EXPECT_FALSE(alice.WarCryReady());
  EXPECT_TRUE(alice.SealWarCry(FrameCodec::whole, kOpusFrame).empty());
  clock.Advance(Ms(799));
  EXPECT_FALSE(alice.WarCryReady());
  clock.Advance(Ms(1));
  EXPECT_TRUE(alice.WarCryReady());
  Bytes sealed = alice.SealWarCry(FrameCodec::whole, kOpusFrame);
  auto head = HeadOf(sealed);
  // War cry epochs start at 2^52 and add the id: here 4503599627370496 + 42. The header's sender
  // field carries the generation.
  EXPECT_EQ(head.epoch, (uint64_t{1} << 52) + kCry);
  EXPECT_EQ(head.sender, 1u);

  auto opened = bob.OpenFrom(sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->frame, kOpusFrame);
  EXPECT_EQ(opened->leader, "alice");
  // The bytes are the same as those opened above, so the key still fits and only the replay check
  // refuses them.
  EXPECT_EQ(OpenError(bob, sealed), "replayed frame");
}

TEST_F(WarCryTest, SharesTheFrameCounterWithRoomFrames) {
  BothSetKeys(1);
  BothGet(1);
  clock.Advance(Ms(800));
  // Both kinds of frame draw from one counter, so the numbers run 1, 2, 3 across the switch from
  // room to war cry and back.
  EXPECT_EQ(HeadOf(alice.Seal(FrameCodec::whole, kOpusFrame)).counter, 1u);
  EXPECT_EQ(HeadOf(alice.SealWarCry(FrameCodec::whole, kOpusFrame)).counter, 2u);
  EXPECT_EQ(HeadOf(alice.Seal(FrameCodec::whole, kOpusFrame)).counter, 3u);
}

TEST_F(WarCryTest, NewerGenerationTakesOverAndTheOlderIsDropped) {
  BothGet(1);
  clock.Advance(Ms(1000));
  BothGet(2);
  // Generation 2 has arrived but is still waiting, so generation 1 goes on sealing and the leader
  // has no gap.
  EXPECT_EQ(SealedGeneration(), 1u);
  clock.Advance(Ms(799));
  EXPECT_EQ(SealedGeneration(), 1u);
  clock.Advance(Ms(1));
  EXPECT_EQ(SealedGeneration(), 2u);

  // Works on WarCrySend directly, because the check on its stored keys can't be made through
  // alice.
  WarCrySend send(kCry, clock.now());
  send.Add(1, KeyOf(1), clock.now());
  clock.Advance(Ms(800));
  send.Add(2, KeyOf(2), clock.now());
  auto active = send.Active(clock.now());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->second, 1u);
  clock.Advance(Ms(800));
  active = send.Active(clock.now());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->second, 2u);
  EXPECT_EQ(active->first->base.count(1), 0u) << "generation 1's key is gone";
}

TEST_F(WarCryTest, ANewerPendingGenerationRestartsTheWait) {
  BothGet(1);
  clock.Advance(Ms(500));
  BothGet(2);
  clock.Advance(Ms(500));  // 1 s after generation 1, 0.5 s after generation 2
  // Generation 1 was only 500 ms old when generation 2 arrived, so it never became active and
  // there is no older key to fall back on.
  EXPECT_FALSE(alice.WarCryReady());
  clock.Advance(Ms(300));
  EXPECT_EQ(SealedGeneration(), 2u);
}

TEST_F(WarCryTest, StaleOrBadSendKeysChangeNothing) {
  BothGet(2);
  clock.Advance(Ms(800));
  struct Case {
    const char* name;
    uint64_t id;
    uint32_t generation;
    Bytes key;
  };
  // The id is added to 2^52, so UINT64_MAX would wrap to 2^52 - 1, below the first war cry epoch.
  // "Same generation" brings a different key, to show that a repeat does not swap it.
  const Case cases[] = {
      {"same generation", kCry, 2, CryKey(9)},
      {"lower generation", kCry, 1, CryKey(1)},
      {"id 0", 0, 5, CryKey(5)},
      {"generation 0", kCry, 0, CryKey(5)},
      {"short key", kCry, 5, Bytes(15, 1)},
      {"id past the war-cry epochs", UINT64_MAX, 5, CryKey(5)},
  };
  for (const Case& c : cases) {
    alice.SetWarCrySend(c.id, c.generation, c.key);
    // Longer than the 800 ms wait, so a key taken by mistake would be sealing by now.
    clock.Advance(Ms(1000));
    Bytes sealed = alice.SealWarCry(FrameCodec::whole, kOpusFrame);
    ASSERT_FALSE(sealed.empty()) << c.name;
    EXPECT_EQ(HeadOf(sealed).sender, 2u) << c.name;
    // Bob holds only generation 2 with its first key, so opening proves that the key itself is
    // unchanged and not just its number.
    EXPECT_EQ(OpenError(bob, sealed), "opened") << c.name;
  }
}

TEST_F(WarCryTest, AnotherIdOrClearEndsTheSendState) {
  BothGet(1);
  clock.Advance(Ms(800));
  ASSERT_TRUE(alice.WarCryReady());
  // Unlike a newer generation of the same id, another id ends the current key at once; nothing
  // seals until the new one has waited its own 800 ms.
  alice.SetWarCrySend(kCry + 1, 5, CryKey(5));
  EXPECT_FALSE(alice.WarCryReady());
  clock.Advance(Ms(800));
  EXPECT_EQ(HeadOf(alice.SealWarCry(FrameCodec::whole, kOpusFrame)).epoch, (uint64_t{1} << 52) + kCry + 1);
  alice.ClearWarCrySend();
  EXPECT_FALSE(alice.WarCryReady());
  EXPECT_TRUE(alice.SealWarCry(FrameCodec::whole, kOpusFrame).empty());
}

TEST_F(WarCryTest, PlainModeSealsNoWarCry) {
  BothGet(1);
  clock.Advance(Ms(800));
  // The key is past its wait, so the empty result comes from plain mode alone.
  alice.SetPlain(true);
  EXPECT_TRUE(alice.SealWarCry(FrameCodec::whole, kOpusFrame).empty());
}

TEST_F(WarCryTest, ClearLeavesWarCriesAlone) {
  BothGet(1);
  clock.Advance(Ms(800));
  alice.Clear();
  bob.Clear();
  EXPECT_TRUE(alice.WarCryReady());
  EXPECT_EQ(OpenError(bob, alice.SealWarCry(FrameCodec::whole, kOpusFrame)), "opened");
}

TEST_F(WarCryTest, ReceivedKeyArguments) {
  struct Case {
    const char* name;
    uint64_t id;
    uint32_t generation;
    std::string leader;
    Bytes key;
    bool held;
  };
  const Case cases[] = {
      {"first key", 7, 1, "A", CryKey(1), true},
      {"another leader", 7, 2, "B", CryKey(2), false},
      {"same generation again", 7, 1, "A", CryKey(9), true},
      {"id 0", 0, 1, "A", CryKey(1), false},
      {"generation 0", 8, 0, "A", CryKey(1), false},
      {"no leader", 8, 1, "", CryKey(1), false},
      {"long key", 8, 1, "A", Bytes(17, 1), false},
  };
  // The cases share one bob and depend on their order: the first gives war cry 7 to leader A,
  // which is why B is refused next.
  for (const Case& c : cases) {
    EXPECT_EQ(bob.SetWarCryKey(c.id, c.generation, c.leader, c.key), c.held) << c.name;
  }
}

TEST_F(WarCryTest, ReceivedGenerationsExpireTenSecondsAfterANewerOne) {
  // Frames of each generation, sealed by a leader that holds them all.
  std::map<uint32_t, std::vector<Bytes>> frames;
  for (uint32_t g = 1; g <= 3; ++g) {
    FrameCrypt leader(clock.fn(), g * 100);
    leader.SetWarCrySend(kCry, g, CryKey(g));
    clock.Advance(Ms(800));
    // Four frames per generation, because each successful open below uses one up.
    for (int i = 0; i < 4; ++i) frames[g].push_back(leader.SealWarCry(FrameCodec::whole, kOpusFrame));
  }
  ASSERT_TRUE(bob.SetWarCryKey(kCry, 1, "alice", CryKey(1)));
  EXPECT_EQ(OpenError(bob, frames[1][0]), "opened");
  EXPECT_EQ(OpenError(bob, frames[2][0]), "no key for this frame");
  clock.Advance(Ms(1000));
  ASSERT_TRUE(bob.SetWarCryKey(kCry, 2, "alice", CryKey(2)));  // generation 1 ends in 10 s
  clock.Advance(Ms(5000));
  ASSERT_TRUE(bob.SetWarCryKey(kCry, 3, "alice", CryKey(3)));  // generation 2 ends in 10 s
  clock.Advance(Ms(5000));
  // Exactly 10 000 ms after generation 2 arrived, and the limit still counts as held. Generation
  // 3, which came halfway, has not moved generation 1's end.
  EXPECT_EQ(OpenError(bob, frames[1][1]), "opened");
  clock.Advance(Ms(1));
  EXPECT_EQ(OpenError(bob, frames[1][2]), "no key for this frame");
  EXPECT_EQ(OpenError(bob, frames[2][0]), "opened");
  clock.Advance(Ms(5000));
  EXPECT_EQ(OpenError(bob, frames[2][1]), "no key for this frame");
  EXPECT_EQ(OpenError(bob, frames[3][0]), "opened");

  // A late key of an older generation is held for 10 s from its arrival.
  ASSERT_TRUE(bob.SetWarCryKey(kCry, 2, "alice", CryKey(2)));
  clock.Advance(Ms(10000));
  EXPECT_EQ(OpenError(bob, frames[2][2]), "opened");
  clock.Advance(Ms(1));
  EXPECT_EQ(OpenError(bob, frames[2][3]), "no key for this frame");
  EXPECT_EQ(OpenError(bob, frames[3][1]), "opened");
}

TEST_F(WarCryTest, TheSeventeenthWarCryEvictsTheOneHeardOfLongest) {
  // Each call makes a fresh leader and moves the shared clock by 800 ms, which also ages whatever
  // bob holds.
  auto sealed_by = [&](uint64_t id) {
    FrameCrypt leader(clock.fn());
    leader.SetWarCrySend(id, 1, CryKey(1));
    clock.Advance(Ms(800));
    return leader.SealWarCry(FrameCodec::whole, kOpusFrame);
  };
  Bytes from_first = sealed_by(1);
  Bytes from_second = sealed_by(2);
  for (uint64_t id = 1; id <= 16; ++id) {
    ASSERT_TRUE(bob.SetWarCryKey(id, 1, "L" + std::to_string(id), CryKey(1)));
    // Spaces the arrivals, so that each war cry has a distinct age for the eviction to compare.
    clock.Advance(Ms(10));
  }
  // War cry 1 heard again: war cry 2 now has the oldest last key.
  ASSERT_TRUE(bob.SetWarCryKey(1, 2, "L1", CryKey(2)));
  ASSERT_TRUE(bob.SetWarCryKey(17, 1, "L17", CryKey(1)));
  EXPECT_EQ(OpenError(bob, from_second), "no key for this frame");
  auto opened = bob.OpenFrom(from_first);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->leader, "L1");

  bob.DropWarCry(1);
  // Only about 800 ms have passed since generation 2 replaced this key, far less than 10 s, so it
  // is missing because of the drop and not by expiry.
  EXPECT_EQ(OpenError(bob, sealed_by(1)), "no key for this frame");
  bob.ClearWarCries();
  // War cry 17 belonged to L17. Another leader is accepted only because the clear forgot that.
  EXPECT_FALSE(bob.SetWarCryKey(17, 1, "someone else", CryKey(1)) == false);
}

TEST_F(WarCryTest, WarCryAndRoomFramesKeepSeparateReplayWindows) {
  BothSetKeys(1);
  BothGet(1);
  clock.Advance(Ms(800));
  Bytes room = alice.Seal(FrameCodec::whole, kOpusFrame);
  Bytes cry = alice.SealWarCry(FrameCodec::whole, kOpusFrame);
  // Opened against the sealing order: the war cry has counter 2 and the room frame counter 1, and
  // neither blocks the other.
  EXPECT_EQ(OpenError(bob, cry), "opened");
  EXPECT_EQ(OpenError(bob, room), "opened");
}

}  // namespace
}  // namespace orvy::media
