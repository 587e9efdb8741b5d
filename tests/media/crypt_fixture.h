// Two participants of a call on one hand-moved clock.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "fake_clock.h"
#include "media/sealing/frame_crypt.h"
#include "media/sealing/sealed_frame.h"
#include "test_bytes.h"

namespace orvy::media::testing {

inline FrameKey KeyOf(uint8_t b) {
  FrameKey k;
  k.fill(b);
  return k;
}

// Base keys of one epoch: leaf n gets the key filled with epoch * 16 + n.
inline std::map<uint32_t, FrameKey> RoomKeys(uint64_t epoch, std::initializer_list<uint32_t> leaves) {
  std::map<uint32_t, FrameKey> keys;
  for (uint32_t leaf : leaves) keys[leaf] = KeyOf(static_cast<uint8_t>(epoch * 16 + leaf));
  return keys;
}

inline SealedHeader HeadOf(const Bytes& sealed) {
  auto parsed = ParseSealed(sealed);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().text());
  return parsed.ok() ? parsed->head : SealedHeader{};
}

inline std::string OpenError(FrameCrypt& crypt, const Bytes& frame) {
  auto opened = crypt.OpenFrom(frame);
  return opened.ok() ? "opened" : opened.error().text();
}

class CallTest : public ::testing::Test {
 protected:
  // Both hold the epoch; alice is leaf 1, bob leaf 2.
  void BothSetKeys(uint64_t epoch) {
    alice.SetKeys(epoch, 1, RoomKeys(epoch, {1, 2}));
    bob.SetKeys(epoch, 2, RoomKeys(epoch, {1, 2}));
  }

  FakeClock clock;
  FrameCrypt alice{clock.fn()};
  FrameCrypt bob{clock.fn()};
};

}  // namespace orvy::media::testing
