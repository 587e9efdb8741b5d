// The share state behind the real capture bridge: what the engine sees of a share.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/h264/access_unit.h"
#include "media/share/capture_bridge.h"
#include "media/fake_clock.h"
#include "media/share_fakes.h"
#include "media/share/share_native.h"
#include "video_fixtures.h"

namespace orvy::media {
namespace {

ShareCaptureOptions Options(Clock clock, LayerEncoderFactory encoders, bool repeat_timer) {
  ShareCaptureOptions o;
  o.clock = std::move(clock);
  o.encoders = std::move(encoders);
  o.repeat_timer = repeat_timer;
  return o;
}

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeEncoders;
using testing::FakeScreen;

// The share half as it is; nothing to list, no camera.
class TestNative : public ShareNative {
 public:
  using ShareNative::ShareNative;
  int orvyScreenPermission() override { return 1; }
  int orvyListSources(std::vector<NativeSource>*, std::string*) override { return 0; }
  int orvyWindowExists(uint32_t, int32_t*) override { return 1; }
  int orvyRequestCamAccess() override { return 1; }
  int orvyCameraPresent() override { return 0; }
  int orvyCameraStart(int32_t, int32_t, int32_t, std::string* error) override {
    *error = "no camera found";
    return -1;
  }
  void orvyCameraStop() override {}
  void orvyCameraForceKeyframe() override {}
};

struct Bridged {
  explicit Bridged(ShareCaptureOptions options, int32_t w = 800, int32_t h = 600) : screen(w, h) {
    native = std::make_shared<TestNative>(screen.Opener(), std::move(options));
    bridge = CaptureBridge::Create(native);
    native->Connect(BridgeSink(bridge));
  }
  ~Bridged() { bridge->Close(); }

  FakeScreen screen;
  std::shared_ptr<TestNative> native;
  std::shared_ptr<CaptureBridge> bridge;
};

// A window that grows to a size the top layer's encoder refuses reports nothing to the
// engine: the share stays, that picture is skipped, and the next good size goes out.
TEST(ShareBridge, ATopLayerThatCannotBeRebuiltKeepsTheShare) {
  FakeClock clock;
  FakeEncoders encoders;
  encoders.refuse = [](int layer, int, int h) { return layer == 0 && h != 600; };
  Bridged b(Options(clock.fn(), encoders.Factory(), false));
  std::atomic<int> errors{0};
  b.bridge->setShareErrorCallback([&](Error) { errors.fetch_add(1); });
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  auto started = b.bridge->startScreenShare("display:1", 0, 30, 1'000'000, nullptr, [&](int, MediaSample) {
    std::lock_guard lock(mu);
    ++frames;
    cv.notify_all();
  });
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::shared_ptr<ScreenShare> share = *started;
  ::testing::internal::CaptureStderr();
  b.screen.Show(clock.now());
  b.screen.Show(1024, 600, clock.now() + 30ms);  // the window grew: 800x468 for the top layer
  b.screen.Show(800, 600, clock.now() + 60ms);   // the queue takes the pictures in turn
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return frames >= 2; }));
    EXPECT_EQ(frames, 2);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "share: the top layer at 800x468: the video encoder refused it; the last picture stays\n");
  EXPECT_TRUE(b.bridge->shareActive());
  share->stop();
  EXPECT_EQ(errors.load(), 0);
}

// Real x264 on every layer: the units the engine gets decode at the layers' sizes, a key
// request brings an IDR, and the repeats carry the marker.
TEST(ShareBridge, LayersReachTheEngineAsH264) {
  FakeClock clock;
  Bridged b(Options(clock.fn(), X264LayerEncoders(), false), 640, 360);
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<MediaSample>> got;
  auto started = b.bridge->startScreenShare("display:1", 0, 30, 1'000'000, nullptr, [&](int layer, MediaSample s) {
    std::lock_guard lock(mu);
    got[layer].push_back(std::move(s));
    cv.notify_all();
  });
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto share = *started;
  share->setLayer(1, 180, 30, 200'000);
  EXPECT_EQ(share->layers(), 3);
  for (int i = 0; i < 10; ++i) {
    clock.Advance(33ms);
    b.screen.Show(clock.now(), static_cast<uint8_t>(i * 20));
    b.native->share().Tick();
  }
  {
    // The encoder's mailbox keeps only the newest picture: the key request must not meet
    // the first picture, which is an IDR anyway.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !got[0].empty(); }));
  }
  share->forceKeyframe(0);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(b.native->share().repeat_interval());
    b.native->share().Tick();
  }
  auto picture = share->picture(320);
  ASSERT_TRUE(picture.ok());
  share->stop();

  std::lock_guard lock(mu);
  testing::TempDir dir;
  const std::pair<int, std::string> sizes[] = {{0, "640,360"}, {1, "320,180"}};
  for (const auto& [layer, size] : sizes) {
    SCOPED_TRACE(layer);
    const auto& units = got[layer];
    ASSERT_GE(units.size(), 2u);  // how many depends on what the mailboxes dropped
    EXPECT_TRUE(h264::HasIDR(units.front().data));
    std::vector<uint8_t> stream;
    for (const MediaSample& s : units) stream.insert(stream.end(), s.data.begin(), s.data.end());
    auto file = dir / ("layer" + std::to_string(layer) + ".h264");
    testing::WriteFile(file, stream);
    EXPECT_EQ(testing::RunTool("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                               file.string()),
              size + "\n");
  }
  int idrs = 0, repeats = 0;
  for (const MediaSample& s : got[0]) {
    idrs += h264::HasIDR(s.data);
    repeats += s.metadata == RepeatMarker();
  }
  EXPECT_GE(idrs, 2);
  EXPECT_GE(repeats, 1);
  EXPECT_EQ(got.count(2), 0u);
}

// The real timer keeps a still screen flowing. Nothing is timed: it only waits for the
// repeats to come.
TEST(ShareBridge, TheRepeatTimerRunsOnItsOwn) {
  Bridged b(Options(SteadyClock(), X264LayerEncoders(), true), 320, 240);
  std::mutex mu;
  std::condition_variable cv;
  int repeats = 0;
  auto started = b.bridge->startScreenShare("display:1", 0, 30, 500'000, nullptr, [&](int, MediaSample s) {
    std::lock_guard lock(mu);
    repeats += s.metadata == RepeatMarker();
    cv.notify_all();
  });
  ASSERT_TRUE(started.ok());
  b.screen.Show(std::chrono::steady_clock::now());
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return repeats >= 3; }));
  }
  (*started)->stop();
}

}  // namespace
}  // namespace orvy::media
