// The share's sound sender with a real encoder: whole 20 ms frames only, and the ladder's
// bitrate and FEC rules.
#include "media/share/share_audio.h"

#include <gtest/gtest.h>

#include "media/share/share_watchers.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;

struct Written {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::chrono::microseconds> durations;
};

TEST(ShareAudio, WholeFramesGoOutAndTheRestWaits) {
  FrameCrypt crypt;
  crypt.SetPlain(true);
  Written w;
  auto audio = ShareAudio::Make(
      [&](std::span<const uint8_t> p, std::chrono::microseconds d) {
        w.packets.emplace_back(p.begin(), p.end());
        w.durations.push_back(d);
        return Status(Ok());
      },
      crypt, 128000);
  ASSERT_TRUE(audio.ok());
  std::vector<int16_t> pcm(1000, 1000);
  (*audio)->push(pcm);
  EXPECT_TRUE(w.packets.empty());
  (*audio)->push(pcm);
  ASSERT_EQ(w.packets.size(), 1u);
  EXPECT_EQ(w.durations[0], 20ms);
  EXPECT_EQ((*audio)->pending(), 80u);
  std::vector<int16_t> many(1920 * 3, 0);
  (*audio)->push(many);
  EXPECT_EQ(w.packets.size(), 4u);
  EXPECT_EQ((*audio)->pending(), 80u);
}

TEST(ShareAudio, WithoutFrameKeysNothingGoesOut) {
  FrameCrypt crypt;  // a voice room before the page's keys
  int writes = 0;
  auto audio = ShareAudio::Make([&](std::span<const uint8_t>, std::chrono::microseconds) {
    ++writes;
    return Status(Ok());
  }, crypt, 128000);
  ASSERT_TRUE(audio.ok());
  std::vector<int16_t> pcm(1920 * 2, 100);
  (*audio)->push(pcm);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ((*audio)->pending(), 0u);
}

TEST(ShareAudio, BitrateAndFECRules) {
  FrameCrypt crypt;
  auto audio = ShareAudio::Make([](std::span<const uint8_t>, std::chrono::microseconds) { return Status(Ok()); },
                                crypt, 128000);
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ((*audio)->bitrate(), 128000);
  (*audio)->setBitrate(0);
  (*audio)->setBitrate(-5);
  EXPECT_EQ((*audio)->bitrate(), 128000);
  (*audio)->setBitrate(96000);
  EXPECT_EQ((*audio)->bitrate(), 96000);
  EXPECT_TRUE((*audio)->fec());
  (*audio)->setFEC(false);
  EXPECT_FALSE((*audio)->fec());
}

// The quiet notice: sound up to 2 s before the window left the front, or 1 s after, counts
// once at least 4 s after it left.
TEST(ShareQuiet, LookTable) {
  const TimePoint left = TimePoint{} + 1h;
  struct Case {
    Duration sound;  // relative to leaving; nullopt-like: 1h means never
    bool notice;
  };
  const Case cases[] = {
      {-1500ms, true}, {-2s, true}, {-3s, false}, {0s, true}, {1s, true}, {1500ms, false}, {1h, false},
  };
  const std::vector<int16_t> loud(1920, 8000), quiet(1920, 0);
  for (const Case& c : cases) {
    ShareQuiet q;
    EXPECT_FALSE(q.look(left - 5s, true));
    if (c.sound != 1h) {
      q.heard(loud, left + c.sound);
      q.heard(quiet, left + c.sound + 100ms);  // silence does not move the time
    }
    EXPECT_FALSE(q.look(left, false));
    EXPECT_FALSE(q.look(left + 3500ms, false)) << "too soon";
    EXPECT_EQ(q.look(left + 4s, false), c.notice) << std::chrono::duration<double>(c.sound).count();
    EXPECT_FALSE(q.look(left + 5s, false)) << "once";
  }
}

}  // namespace
}  // namespace orvy::media
