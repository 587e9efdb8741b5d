// A share start or quality change that waits for the user (the desktop's picker, which may
// never answer) on the real engine with the real share side: a stop or the call's end does
// not queue behind it, the start ends with the page's "canceled", and the next start goes
// through.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "engine_rig.h"
#include "media/share/share_side.h"
#include "share_side_fakes.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;

// The picker that never answers: the start numbered `waits` (from 1) waits for its cancel
// (no longer than a guard far past every wait of the test), the others start at once.
class PickerNative : public testing::FakeNative {
 public:
  static constexpr Duration kGuard = 60s;
  explicit PickerNative(int waits) : waits_(waits) {}

  int orvyStartShare(uint32_t id, bool is_window, int32_t h, int32_t fps, int32_t bps, bool audio, bool* ok,
                     std::string* error, const CancelPtr& cancel) override {
    std::unique_lock lock(picker_mu_);
    if (++starts_ == waits_) {
      showing_ = true;
      cv_.notify_all();
      uint64_t watch = 0;
      if (cancel) {
        watch = cancel->OnCancel([this] {
          std::lock_guard l(picker_mu_);
          cv_.notify_all();
        });
      }
      cv_.wait_for(lock, kGuard, [&] { return cancel && cancel->canceled(); });
      showing_ = false;
      const bool canceled = cancel && cancel->canceled();
      lock.unlock();
      if (cancel) cancel->Forget(watch);
      if (canceled) {
        *error = "canceled";
        return kStartCanceled;
      }
      *error = "the desktop portal did not answer Start";
      return -1;
    }
    lock.unlock();
    return FakeNative::orvyStartShare(id, is_window, h, fps, bps, audio, ok, error, cancel);
  }

  // Waits until the picker shows.
  bool AwaitPicker() {
    std::unique_lock lock(picker_mu_);
    return cv_.wait_for(lock, 20s, [&] { return showing_; });
  }

 private:
  const int waits_;
  std::mutex picker_mu_;
  std::condition_variable cv_;
  int starts_ = 0;
  bool showing_ = false;
};

TEST(ShareStartCancel, AStopOrTheCallsEndEndsAStartThatWaitsForThePicker) {
  struct Case {
    const char* what;
    bool leave;    // the call ends, else StopShare
    bool quality;  // the picker comes at a quality change of a running share
  };
  for (const Case& c : {Case{"StopShare", false, false}, Case{"the call's end", true, false},
                        Case{"StopShare during a quality change", false, true}}) {
    SCOPED_TRACE(c.what);
    auto native = std::make_shared<PickerNative>(c.quality ? 2 : 1);
    auto bridge = CaptureBridge::Create(native);
    testing::EngineRig rig([&] {
      EngineOptions o;
      ShareSideOptions share;
      share.bridge = bridge;
      share.log = [](const std::string&) {};
      o.share = MakeShareSide(share);
      return o;
    }());
    rig.SetChannel("c1");
    ShareSide& side = rig.engine->share();
    if (c.quality) {
      ASSERT_TRUE(side.StartShare("display:1", "S", 0, 30, false).ok());
    }
    auto started = std::async(std::launch::async, [&] {
      return c.quality ? side.SetShareQuality(720, 30) : side.StartShare("display:1", "S", 0, 30, false);
    });
    ASSERT_TRUE(native->AwaitPicker());
    std::future<void> stopped;
    if (c.leave) {
      stopped = std::async(std::launch::async, [&] { rig.engine->Leave(); });
      ASSERT_TRUE(rig.clock->AwaitPending(1)) << "the leave cue's wait";
      rig.clock->Advance(1s);
    } else {
      stopped = std::async(std::launch::async, [&] { side.StopShare(); });
    }
    // Without the cancel both would wait for the picker's guard.
    ASSERT_EQ(stopped.wait_for(PickerNative::kGuard / 2), std::future_status::ready) << "the stop waited";
    ASSERT_EQ(started.wait_for(PickerNative::kGuard / 2), std::future_status::ready);
    Status st = started.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "canceled");
    EXPECT_TRUE(st.error().is(ErrorKind::canceled));
    {
      std::lock_guard lock(rig.engine->mu());
      EXPECT_FALSE(rig.engine->share().stateLocked().sharing);
    }
    EXPECT_FALSE(bridge->shareActive());

    // Nothing of the canceled start lingers: the next one starts.
    if (c.leave) rig.SetChannel("c1");
    Status again = side.StartShare("display:1", "S", 0, 30, false);
    EXPECT_TRUE(again.ok()) << again.error().text();
    side.StopShare();
    bridge->Close();
  }
}

}  // namespace
}  // namespace orvy::media
