// The end of a call on the real engine with the real share side: a share started while
// the call ends does not outlive it, and the end waits for no picture on its way.
#include <gtest/gtest.h>

#include <future>

#include "engine_rig.h"
#include "media/share/share_side.h"
#include "share_side_fakes.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;

// The real share side, whose every run is `capture`.
EngineOptions SharingOn(std::shared_ptr<CaptureRun> capture) {
  EngineOptions o;
  ShareSideOptions share;
  share.start = [capture](const std::string&, int, int, int, ShareSoundFn, ShareFrameFn)
      -> Result<std::shared_ptr<CaptureRun>> { return capture; };
  share.log = [](const std::string&) {};
  o.share = MakeShareSide(share);
  return o;
}

// A share started while the call ends, once the end has stopped the share it found, does
// not outlive the call: the start is refused (the real engine's end, the real share side).
TEST(ShareCallEnd, AShareStartedWhileTheCallEndsDoesNotOutliveIt) {
  testing::EngineRig rig(SharingOn(std::make_shared<testing::RecordingCapture>()));
  rig.SetChannel("c1");
  std::optional<Status> started;
  rig.audio->on_stop_audio = [&] { started = rig.engine->share().StartShare("display:1", "S", 0, 30, false); };
  auto left = std::async(std::launch::async, [&] { rig.engine->Leave(); });
  ASSERT_TRUE(rig.clock->AwaitPending(1)) << "the leave cue's wait";
  rig.clock->Advance(1s);
  left.get();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->ok());
  EXPECT_EQ(started->error().text(), "join a voice channel before sharing");
  std::lock_guard lock(rig.engine->mu());
  EXPECT_FALSE(rig.engine->share().stateLocked().sharing);
}

// A capture whose picture is always ready.
class PictureCapture : public testing::RecordingCapture {
 public:
  std::optional<Result<std::string>> picture(int) override { return Result<std::string>(std::string("jpeg")); }
};

// Leaving the call while a picture of the share is on its way to the shell: the leave, which
// holds the join lock, waits for no upload, and the share's end still reaches the sink last.
TEST(ShareCallEnd, LeavingWaitsForNoPictureOnItsWay) {
  testing::EngineRig rig(SharingOn(std::make_shared<PictureCapture>()));
  auto sink = std::make_shared<testing::SlowPictureSink>();
  testing::LetGoAtEnd let_go{sink};
  rig.engine->share().SetSharePictureSink(testing::SlowPictureSink::Make(sink));
  rig.SetChannel("c1");
  ASSERT_TRUE(rig.engine->share().StartShare("display:1", "S", 0, 30, false).ok());
  ASSERT_TRUE(rig.clock->AwaitDeadline(rig.clock->now() + 3s)) << "the picture task's first wait";
  rig.clock->Advance(3s);
  ASSERT_TRUE(sink->AwaitCalls(1)) << "the picture task did not reach the sink";

  auto left = std::async(std::launch::async, [&] { rig.engine->Leave(); });
  const TimePoint cue_end = rig.clock->now() + 22 * 20ms;  // the leave cue's 22 frames
  EXPECT_TRUE(rig.clock->AwaitDeadline(cue_end)) << "the leave cue's wait";
  rig.clock->Advance(22 * 20ms);
  EXPECT_EQ(left.wait_for(10s), std::future_status::ready) << "the leave waited for the upload";
  sink->LetGo();
  left.get();
  ASSERT_TRUE(sink->AwaitCalls(3));
  EXPECT_EQ(sink->Calls(), (std::vector<std::string>{"picture jpeg", "picture jpeg sent", "end"}));
  std::lock_guard lock(rig.engine->mu());
  EXPECT_FALSE(rig.engine->share().stateLocked().sharing);
}

}  // namespace
}  // namespace orvy::media
