// The end of a call on the real engine with the real share side: a share started while
// the call ends does not outlive it.
#include <gtest/gtest.h>

#include <future>

#include "engine_rig.h"
#include "media/share/share_side.h"
#include "share_side_fakes.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;

// A share started while the call ends, once the end has stopped the share it found, does
// not outlive the call: the start is refused (the real engine's end, the real share side).
TEST(ShareCallEnd, AShareStartedWhileTheCallEndsDoesNotOutliveIt) {
  auto capture = std::make_shared<testing::RecordingCapture>();
  testing::EngineRig rig([&] {
    EngineOptions o;
    ShareSideOptions share;
    share.start = [capture](const std::string&, int, int, int, ShareSoundFn, ShareFrameFn)
        -> Result<std::shared_ptr<CaptureRun>> { return std::shared_ptr<CaptureRun>(capture); };
    share.log = [](const std::string&) {};
    o.share = MakeShareSide(share);
    return o;
  }());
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

}  // namespace
}  // namespace orvy::media
