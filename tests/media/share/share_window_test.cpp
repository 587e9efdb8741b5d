// A window share through the bridge under a window manager, on an Xvfb of its own: a
// resized window goes on at its new size, an unmapped one pauses, a closed one ends the
// share with the gone error, and a window its client left behind is caught by the owner
// probe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/command_output.h"
#include "media/share/capture_bridge.h"
#include "media/libav_decoder.h"
#include "media/share/native_capture_x11.h"
#include "platform/capture/x11_grab.h"
#include "platform/capture/xvfb.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using orvy::testing::CommandOutput;
using Steady = std::chrono::steady_clock;

// The top layer decoded as it comes, and how the share ended.
class Watcher {
 public:
  Watcher() {
    auto d = testing::LibavDecoder::Open();
    if (d.ok()) decoder_ = std::move(*d);
  }
  void Sample(int layer, MediaSample s) {
    if (layer != 0) return;
    std::lock_guard lock(mu_);
    if (s.metadata != RepeatMarker()) ++fresh_;
    if (!decoder_->Decode(s.data).ok()) ++errors_;
    cv_.notify_all();
  }
  void Ended(Error e) {
    std::lock_guard lock(mu_);
    ended_ = std::move(e);
    ended_at_ = Steady::now();
    cv_.notify_all();
  }
  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds most = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, most, done);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<testing::LibavDecoder> decoder_;
  int errors_ = 0;
  int fresh_ = 0;  // units of new pictures, not repeats
  std::optional<Error> ended_;
  Steady::time_point ended_at_;
};

struct Desk {
  orvy::testing::Xvfb x;
  std::shared_ptr<NativeCaptureX11> native;
  std::shared_ptr<CaptureBridge> bridge;
  Watcher watcher;
  explicit Desk(bool window_manager) {
    if (x.display().empty() || (window_manager && !x.RunWindowManager())) return;
    native = std::make_shared<NativeCaptureX11>(x.display(), platform::OpenX11Screen(x.display()));
    bridge = CaptureBridge::Create(native);
    native->Connect(BridgeSink(bridge));
    bridge->setShareErrorCallback([this](Error e) { watcher.Ended(std::move(e)); });
  }
  ~Desk() {
    if (bridge) bridge->Close();
  }
  std::string Env() const { return "DISPLAY=" + x.display() + " "; }
  // A window's source id by its app, once it is listed (up to 30 s).
  std::string Find(const std::string& app) {
    for (int i = 0; i < 300; ++i) {
      auto listed = bridge->listShareSources();
      if (listed.ok()) {
        for (const ShareSource& s : *listed) {
          if (s.kind == "window" && s.app == app) return s.id;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  Result<std::shared_ptr<ScreenShare>> Share(const std::string& id) {
    return bridge->startScreenShare(id, 0, 30, 2'000'000, nullptr,
                                    [this](int layer, MediaSample s) { watcher.Sample(layer, std::move(s)); });
  }
};

std::string WindowNumber(const std::string& id) { return id.substr(id.find(':') + 1); }

TEST(ShareWindow, AnXtermResizedUnmappedAndClosed) {
  Desk d(true);
  ASSERT_TRUE(d.bridge) << "Xvfb or openbox did not start";
  d.x.Run({"xterm", "-geometry", "80x24+10+10"});
  const std::string id = d.Find("XTerm");
  ASSERT_FALSE(id.empty()) << "xterm is not listed";
  auto share = d.Share(id);
  ASSERT_TRUE(share.ok()) << share.error().text();
  Watcher& w = d.watcher;
  ASSERT_TRUE(w.WaitUntil([&] { return w.decoder_->width() > 0; })) << "the window's first picture";

  // Smaller: a window that grows is fitted into the size the share began with.
  CommandOutput(d.Env() + "xdotool windowsize --sync " + WindowNumber(id) + " 320 240");
  int width = 0, height = 0;
  const std::string size = CommandOutput(d.Env() + "xwininfo -id " + WindowNumber(id) + " | grep -E 'Width|Height' | tr -d ' '");
  ASSERT_EQ(std::sscanf(size.c_str(), "Width:%d\nHeight:%d", &width, &height), 2) << size;
  width -= width & 1;
  height -= height & 1;
  EXPECT_TRUE(w.WaitUntil([&] { return w.decoder_->width() == width && w.decoder_->height() == height; }))
      << "decoded at " << w.decoder_->width() << "x" << w.decoder_->height();

  CommandOutput(d.Env() + "xdotool windowunmap --sync " + WindowNumber(id));
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(w.mu_);
    EXPECT_FALSE(w.ended_) << "an unmapped window only pauses: " << w.ended_->text();
  }
  EXPECT_TRUE(d.bridge->shareActive());

  // Mapped again, in a new frame of the window manager's: the window comes back as a new
  // picture, not only as repeats of the last one.
  int fresh = 0;
  {
    std::lock_guard lock(w.mu_);
    fresh = w.fresh_;
  }
  CommandOutput(d.Env() + "xdotool windowmap --sync " + WindowNumber(id));
  EXPECT_TRUE(w.WaitUntil([&] { return w.fresh_ > fresh; })) << "no new picture after the map";

  CommandOutput(d.Env() + "xdotool windowkill " + WindowNumber(id));
  ASSERT_TRUE(w.WaitUntil([&] { return w.ended_.has_value(); })) << "the share ends";
  std::lock_guard lock(w.mu_);
  EXPECT_TRUE(w.ended_->is(ErrorKind::gone)) << w.ended_->text();
  EXPECT_EQ(w.errors_, 0) << "decode errors";
  EXPECT_FALSE(d.bridge->shareActive());
}

TEST(ShareWindow, AWindowItsClientLeftBehindEndsTheShare) {
  // No window manager: nothing else may hold the window or answer for it.
  Desk d(false);
  ASSERT_TRUE(d.bridge) << "Xvfb did not start";
  // Started here, not by the server's helper: the test reaps it, so its PID is gone at once.
  // All made before the fork: the bridge's threads may hold the allocator's lock.
  const std::string fixture = orvy::testing::WindowFixture();
  std::string display = "DISPLAY=" + d.x.display();
  char* env[] = {display.data(), nullptr};
  const pid_t client = fork();
  if (client == 0) {
    execle(fixture.c_str(), fixture.c_str(), "300", "200", "left behind", "Retained", "retain",
           static_cast<char*>(nullptr), env);
    _exit(127);
  }
  ASSERT_GT(client, 0);
  const std::string id = d.Find("Retained");
  if (id.empty()) {
    kill(client, SIGTERM);
    waitpid(client, nullptr, 0);
    auto listed = d.bridge->listShareSources();
    std::string seen;
    if (listed.ok()) for (const ShareSource& s : *listed) seen += " " + ToJson(s).dump();
    FAIL() << "the fixture's window is not listed; the listing:" << seen << "\n" << CommandOutput(d.Env() + "xwininfo -root -tree | grep -i -E 'left|fixture'");
  }
  auto share = d.Share(id);
  ASSERT_TRUE(share.ok()) << share.error().text();
  Watcher& w = d.watcher;
  ASSERT_TRUE(w.WaitUntil([&] { return w.decoder_->width() > 0; })) << "the window's first picture";

  const Steady::time_point exited = Steady::now();
  kill(client, SIGTERM);
  waitpid(client, nullptr, 0);
  const std::string info = CommandOutput(d.Env() + "xwininfo -id " + WindowNumber(id) + " 2>&1");
  EXPECT_NE(info.find("Width: 300"), std::string::npos) << "the window outlives its client:\n" << info;

  ASSERT_TRUE(w.WaitUntil([&] { return w.ended_.has_value(); })) << "the owner probe ends the share";
  std::lock_guard lock(w.mu_);
  EXPECT_TRUE(w.ended_->is(ErrorKind::gone)) << w.ended_->text();
  std::printf("ended %lld ms after its client exited\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(w.ended_at_ - exited).count()));
  // The retained window goes with the server.
}

}  // namespace
}  // namespace orvy::media
