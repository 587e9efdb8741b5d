// The encoder's thread: its mailbox, key requests, new sizes and teardown. A test holds
// the thread inside the output callback to line pictures up behind it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/h264/access_unit.h"
#include "media/video/h264_encoder.h"
#include "video_fixtures.h"

namespace orvy::media {
namespace {

using namespace testing;

// Collects units; can hold the encoding thread at its next unit until released.
class Sink {
 public:
  // The callbacks keep this Sink's address and run on the encoder's thread, so a test declares its
  // Sink before the encoder and it is destroyed after it.
  H264Encoder::Callbacks callbacks() {
    H264Encoder::Callbacks c;
    c.output = [this](EncodedUnit u) { Take(std::move(u)); };
    c.failed = [this](const std::string& e) {
      std::lock_guard lock(mu_);
      failures_.push_back(e);
    };
    return c;
  }
  void HoldNext() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // There is no time limit here, so HoldNext must come first and enough pictures must be fed for a
  // unit to come out.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // held_ is cleared as well, so that a later WaitHeld waits for a new hold instead of seeing
    // the old one.
    hold_ = held_ = false;
    cv_.notify_all();
  }
  // After 20 s this gives back what there is, which may be fewer than n units, so the count still
  // needs checking.
  std::vector<EncodedUnit> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return units_.size() >= n; });
    return units_;
  }
  std::vector<EncodedUnit> units() {
    std::lock_guard lock(mu_);
    return units_;
  }

 private:
  // The unit is stored before the hold, so a test can read it while the thread is stopped here.
  // Waiting on cv_ gives up mu_, which lets units() and Release() in, while the encoder's thread
  // stays inside the callback and takes no further picture.
  void Take(EncodedUnit u) {
    std::unique_lock lock(mu_);
    units_.push_back(std::move(u));
    cv_.notify_all();
    if (hold_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EncodedUnit> units_;
  std::vector<std::string> failures_;
  bool hold_ = false, held_ = false;
};

VideoPicture Numbered(int w, int h, int i) { return MovingPattern(w, h, i); }

// Feeds numbered pictures until the thread sits in the output of its first unit (x264
// holds one picture back, so it takes two or more). Answers the next free number.
int FeedUntilHeld(H264Encoder& enc, Sink& sink, int w, int h) {
  // Armed before the first picture, or the first unit could pass through unheld.
  sink.HoldNext();
  int i = 0;
  for (; sink.units().empty() && i < 200; ++i) {
    EXPECT_TRUE(enc.Encode(Numbered(w, h, i)).ok());
    // Gives the thread time to take this picture before the next one, which would replace it if it
    // were still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sink.WaitHeld();
  return i;
}

TEST(H264EncoderThread, ANewerPictureReplacesAWaitingOneAndKeepsTheKeyRequest) {
  Sink sink;
  auto enc = H264Encoder::Open({EncoderUse::share, 64, 48, 30, 200'000}, sink.callbacks());
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  EXPECT_EQ((*enc)->name(), "x264 (software, low-latency)");
  FeedUntilHeld(**enc, sink, 64, 48);
  (*enc)->ForceKeyFrame();
  ASSERT_TRUE((*enc)->Encode(Numbered(64, 48, 300)).ok());
  ASSERT_TRUE((*enc)->Encode(Numbered(64, 48, 301)).ok());  // replaces 300, takes the request
  sink.Release();
  (*enc)->Close();
  auto units = sink.units();
  ASSERT_GE(units.size(), 2u);
  EXPECT_TRUE(units.front().key);
  for (size_t i = 1; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(units[i].at, FrameTime(300, 30));
    // The request outlived picture 300 and was spent once: 301 is a key, and the pictures fed
    // before it, apart from the first, are not.
    EXPECT_EQ(units[i].key, units[i].at == FrameTime(301, 30));
  }
  EXPECT_EQ(units.back().at, FrameTime(301, 30));
}

TEST(H264EncoderThread, ANewSizeReopensAfterTheOldPicturesAreOut) {
  Sink sink;
  auto enc = H264Encoder::Open({EncoderUse::share, 64, 48, 30, 200'000}, sink.callbacks());
  ASSERT_TRUE(enc.ok());
  int next = FeedUntilHeld(**enc, sink, 64, 48);
  ASSERT_TRUE((*enc)->Encode(Numbered(64, 48, next)).ok());  // waits for the old encoder
  ASSERT_TRUE((*enc)->Resize(96, 64).ok());
  // Refused in the call itself while the thread is still held: the picture is compared with the
  // size last asked for, not with that of the encoder still at work.
  auto old_size = (*enc)->Encode(Numbered(64, 48, next + 1));
  ASSERT_FALSE(old_size.ok());
  EXPECT_EQ(old_size.error().text(), "encoder: a 64x48 picture for a 96x64 encoder");
  EXPECT_FALSE((*enc)->Resize(95, 64).ok());
  sink.Release();
  sink.Wait(2);  // the old encoder's last picture, flushed
  // Sent only after the second unit is out, since a newer picture can replace one that is still
  // waiting and picture next has to come out too.
  ASSERT_TRUE((*enc)->Encode(Numbered(96, 64, next + 2)).ok());
  (*enc)->Close();
  (*enc)->Close();
  auto units = sink.units();
  ASSERT_GE(units.size(), 3u);
  // Takes the size from the encoded bytes, not from what the test asked for.
  auto facts = [](const EncodedUnit& u) { return h264::RewriteAccessUnit(u.bytes, std::nullopt).facts; };
  EXPECT_EQ(units[units.size() - 2].at, FrameTime(next, 30));
  EXPECT_EQ(units.back().at, FrameTime(next + 2, 30));
  // Nobody asked for this key: the reopened encoder begins a new stream, whose first picture is a
  // key.
  EXPECT_TRUE(units.back().key);
  EXPECT_EQ(facts(units.front()).width, 64);
  EXPECT_EQ(facts(units.back()).width, 96);
  EXPECT_EQ(facts(units.back()).height, 64);
  EXPECT_FALSE((*enc)->Encode(Numbered(96, 64, next + 3)).ok());  // closed
}

TEST(H264EncoderThread, CloseEncodesWhatWaitsAndFlushes) {
  Sink sink;
  auto enc = H264Encoder::Open({EncoderUse::camera, 64, 48, 24, 300'000}, sink.callbacks());
  ASSERT_TRUE(enc.ok());
  FeedUntilHeld(**enc, sink, 64, 48);
  ASSERT_TRUE((*enc)->SetBitrate(100'000).ok());
  EXPECT_FALSE((*enc)->SetBitrate(10).ok());
  ASSERT_TRUE((*enc)->Encode(Numbered(64, 48, 500)).ok());
  // Close waits for the encoder's thread, which is held until Release, so calling it directly here
  // would never return. The short sleep lets Close begin while picture 500 is still waiting.
  std::thread closer([&] { (*enc)->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sink.Release();
  closer.join();
  auto units = sink.units();
  // The time is the picture's own, stamped at 30 a second although this encoder was opened at 24.
  EXPECT_EQ(units.back().at, FrameTime(500, 30));
}

TEST(H264EncoderThread, RefusesBadSettingsAtOpen) {
  Sink sink;
  auto enc = H264Encoder::Open({EncoderUse::share, 63, 48, 30, 200'000}, sink.callbacks());
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().text(), "encoder: the size 63x48 is not even");
}

}  // namespace
}  // namespace orvy::media
