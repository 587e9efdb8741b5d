// The camera from a scripted Video4Linux2 device to H.264 units: the synthetic camera (a
// moving pattern with a picture counter) stands in for a real one. libavcodec decodes the
// units and ffprobe reads the stream's profile and colour.
#include "media/share/native_camera.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/command_output.h"
#include "camera_stream.h"
#include "media/share/lazy_capture.h"
#include "libav_decoder.h"
#include "platform/capture/fake_v4l2.h"
#include "synthetic_camera.h"

namespace orvy::media {
namespace {

using platform::testing::FakeEvent;
using platform::testing::FakeNode;
using platform::testing::FakeV4L2;
using namespace std::chrono_literals;

using testing::SyntheticMJPEG;
using testing::SyntheticYUYV;

// The event's kind stays at its default, which the tests use for a filled picture buffer; the
// unplugged case sets kind and err itself.
FakeEvent Picture(std::vector<uint8_t> bytes) {
  FakeEvent e;
  e.bytes = std::move(bytes);
  return e;
}

// Collects what the camera delivers so that a test can wait for it. One mutex guards the three
// lists, and units and keys grow together under it, so keys[i] belongs to units[i]. A test that
// reads the lists directly has to hold mu.
struct Units {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keys;
  std::vector<std::string> errors;

  // Both callbacks keep a pointer to this object, so it has to stay alive and in place until the
  // camera has stopped delivering. The bytes are copied because a span owns nothing.
  CameraSink Sink() {
    return {[this](std::span<const uint8_t> bytes, bool key) {
              std::lock_guard lock(mu);
              units.emplace_back(bytes.begin(), bytes.end());
              keys.push_back(key);
              cv.notify_all();
            },
            [this](std::string text) {
              std::lock_guard lock(mu);
              errors.push_back(std::move(text));
              cv.notify_all();
            }};
  }
  // Counts all units since the start, not new ones, so a total already reached returns at once.
  // After 20 s without enough units it gives false, which fails the test instead of hanging it.
  bool Wait(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return units.size() >= n; });
  }
  // Hands the device one picture and waits for its unit: the encoder takes the newest
  // picture only, as a camera faster than its encoder must.
  bool Feed(FakeV4L2& kernel, std::vector<uint8_t> picture) {
    // The count is taken before the push, so a unit that arrives at once still counts as new. The
    // lock ends with the inner block because Wait locks the same mutex, which is not recursive.
    size_t before;
    {
      std::lock_guard lock(mu);
      before = units.size();
    }
    kernel.Push(Picture(std::move(picture)));
    return Wait(before + 1);
  }
  bool WaitError() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return !errors.empty(); });
  }
};

// One device node that offers the given formats and answers a format request with w x h. The
// pointer is shared: the camera reads from the device while the test pushes pictures and looks at
// what was opened and closed.
std::shared_ptr<FakeV4L2> Device(std::vector<uint32_t> formats, uint32_t w = 0, uint32_t h = 0) {
  auto kernel = std::make_shared<FakeV4L2>();
  FakeNode node;
  node.formats = std::move(formats);
  node.answer_width = w;
  node.answer_height = h;
  kernel->nodes = {node};
  return kernel;
}

struct StreamCase {
  const char* name;
  uint32_t format;
  int width, height;  // what the driver answers
};

// GoogleTest finds this by argument lookup and shows the case's name in a failure instead of the
// struct's raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class CameraStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CameraStreams, TheDriversPicturesBecomeAMainStreamAtTheirSize) {
  const StreamCase& c = GetParam();
  auto kernel = Device({c.format}, uint32_t(c.width), uint32_t(c.height));
  Units got;
  NativeCamera camera(kernel);
  camera.Connect(got.Sink());
  std::string error;
  ASSERT_EQ(camera.orvyCameraStart(1280, 720, 24, &error), 0) << error;
  // The camera has to ask for the caller's 1280 even where the driver answers smaller: in
  // YuyvSmaller the request is 1280x720 and the stream checked below is 640x480.
  EXPECT_EQ(kernel->seen().width, 1280u);
  const int pictures = 6;
  // Each picture waits for its unit before the next is pushed; pushed in one go, older pictures
  // could be replaced by newer ones and never encoded.
  for (int n = 0; n < pictures; ++n) {
    ASSERT_TRUE(got.Feed(*kernel, c.format == V4L2_PIX_FMT_MJPEG ? SyntheticMJPEG(c.width, c.height, n)
                                                                 : SyntheticYUYV(c.width, c.height, n)));
  }
  // Stopped before the lock is taken: a delivery still under way needs the same mutex to finish.
  camera.orvyCameraStop();

  std::lock_guard lock(got.mu);
  ASSERT_GE(got.units.size(), 1u);
  // A decoder can only begin at a key frame, so the first unit has to be one.
  EXPECT_TRUE(got.keys[0]);
  testing::ExpectCameraStream(got.units, c.width, c.height, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, CameraStreams,
                         ::testing::Values(StreamCase{"Yuyv", V4L2_PIX_FMT_YUYV, 1280, 720},
                                           StreamCase{"YuyvSmaller", V4L2_PIX_FMT_YUYV, 640, 480},
                                           StreamCase{"Mjpeg", V4L2_PIX_FMT_MJPEG, 1280, 720}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NativeCamera, ABrokenMjpegPictureIsDropped) {
  auto kernel = Device({V4L2_PIX_FMT_MJPEG}, 320, 240);
  Units got;
  NativeCamera camera(kernel);
  camera.Connect(got.Sink());
  std::string error;
  ASSERT_EQ(camera.orvyCameraStart(1280, 720, 24, &error), 0) << error;
  // No JPEG start marker anywhere in these bytes, so this fails at the header; the cut picture
  // below has a valid start and ends too early.
  std::vector<uint8_t> garbage(5000, 0x5a);
  auto good = SyntheticMJPEG(320, 240, 1);
  std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() / 3));
  kernel->Push(Picture(garbage));
  kernel->Push(Picture(SyntheticMJPEG(640, 480, 0)));  // not the stream's size
  kernel->Push(Picture(cut));
  ASSERT_TRUE(got.Feed(*kernel, good));
  camera.orvyCameraStop();
  std::lock_guard lock(got.mu);
  auto decoder = testing::LibavDecoder::Open();
  ASSERT_TRUE(decoder.ok());
  for (const auto& unit : got.units) ASSERT_TRUE((*decoder)->Decode(unit).ok());
  EXPECT_EQ((*decoder)->width(), 320);
}

TEST(NativeCamera, RefusalsAndAnUnpluggedCamera) {
  {
    NativeCamera camera(std::make_shared<FakeV4L2>());
    std::string error;
    EXPECT_EQ(camera.orvyCameraPresent(), 0);
    EXPECT_EQ(camera.orvyRequestCamAccess(), 1);
    EXPECT_EQ(camera.orvyCameraStart(1280, 720, 24, &error), -1);
    EXPECT_EQ(error, "no camera found");
  }
  {
    auto kernel = Device({V4L2_PIX_FMT_YUYV});
    // The node opens but refuses the format, so the camera counts as present and only the start
    // fails, with -3 where a missing device gives -1.
    kernel->nodes[0].s_fmt_errno = EBUSY;
    NativeCamera camera(kernel);
    std::string error;
    EXPECT_EQ(camera.orvyCameraPresent(), 1);
    EXPECT_EQ(camera.orvyCameraStart(1280, 720, 24, &error), -3);
    EXPECT_EQ(error, "camera is busy");
    // A failed start has to close every descriptor it opened, or the device would stay in use.
    EXPECT_EQ(kernel->seen().opened, kernel->seen().closed);
  }
  {
    auto kernel = Device({V4L2_PIX_FMT_YUYV});
    // Access is denied only when a device exists and refuses the open; with no device at all, the
    // first block expects 1.
    kernel->nodes[0].open_errno = EACCES;
    NativeCamera camera(kernel);
    EXPECT_EQ(camera.orvyRequestCamAccess(), 0);
  }
  {
    auto kernel = Device({V4L2_PIX_FMT_YUYV}, 64, 48);
    Units got;
    NativeCamera camera(kernel);
    camera.Connect(got.Sink());
    std::string error;
    ASSERT_EQ(camera.orvyCameraStart(1280, 720, 24, &error), 0) << error;
    kernel->Push(Picture(SyntheticYUYV(64, 48, 0)));
    // Queued behind a good picture, so the device fails in a running stream. The error arrives
    // through the sink, since the start has already returned 0, and exactly once: the stop adds no
    // second one.
    FakeEvent gone;
    gone.kind = FakeEvent::dqbuf_error;
    gone.err = ENODEV;
    kernel->Push(gone);
    ASSERT_TRUE(got.WaitError());
    camera.orvyCameraStop();
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.errors, std::vector<std::string>{"No such device"});
  }
}

TEST(NativeCamera, AKeyRequestMakesTheNextPictureAKeyFrame) {
  auto kernel = Device({V4L2_PIX_FMT_YUYV}, 160, 120);
  Units got;
  NativeCamera camera(kernel);
  camera.Connect(got.Sink());
  std::string error;
  ASSERT_EQ(camera.orvyCameraStart(1280, 720, 24, &error), 0) << error;
  // Waiting for each unit puts the key request between the third and fourth pictures, so the exact
  // list below can be expected: one key at the start, one on request, none between.
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(got.Feed(*kernel, SyntheticYUYV(160, 120, n)));
  camera.orvyCameraForceKeyframe();
  ASSERT_TRUE(got.Feed(*kernel, SyntheticYUYV(160, 120, 3)));
  camera.orvyCameraStop();
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.keys, (std::vector<bool>{true, false, false, true}));
}

TEST(NativeCamera, ASecondStartEndsTheFirstRun) {
  auto kernel = Device({V4L2_PIX_FMT_YUYV}, 160, 120);
  Units got;
  NativeCamera camera(kernel);
  camera.Connect(got.Sink());
  std::string error;
  ASSERT_EQ(camera.orvyCameraStart(1280, 720, 24, &error), 0) << error;
  ASSERT_TRUE(got.Feed(*kernel, SyntheticYUYV(160, 120, 0)));
  ASSERT_EQ(camera.orvyCameraStart(1280, 720, 24, &error), 0) << error;
  // Compared with opened - 1 rather than a fixed number, so it holds however many times a start
  // opens the node: only the second run's descriptor is still open.
  EXPECT_EQ(kernel->seen().closed, kernel->seen().opened - 1);
  ASSERT_TRUE(got.Feed(*kernel, SyntheticYUYV(160, 120, 1)));
  camera.orvyCameraStop();
  // A second stop has to do nothing: another close would upset the count below.
  camera.orvyCameraStop();
  EXPECT_EQ(kernel->seen().closed, kernel->seen().opened);
  std::lock_guard lock(got.mu);
  EXPECT_TRUE(got.keys[1]);  // the new run's encoder starts with a key frame
}

// A native layer of no screens whose camera is the scripted device, for the lazy one to make.
class CameraOnlyLayer final : public CameraShareNative {
 public:
  explicit CameraOnlyLayer(std::shared_ptr<FakeV4L2> kernel) : CameraShareNative(nullptr, {}, std::move(kernel)) {}
  int orvyScreenPermission() override { return 1; }
  int orvyListSources(std::vector<NativeSource>*, std::string*) override { return 0; }
  int orvyWindowExists(uint32_t, int32_t*) override { return 0; }
};

TEST(LazyCapture, TheLayerIsMadeAtTheFirstCallOnceAndGetsTheSinksConnectedBefore) {
  auto kernel = Device({V4L2_PIX_FMT_YUYV}, 160, 120);
  int made = 0;
  // The factory refers to made and kernel by reference, so both are declared before the lazy
  // capture and outlive it.
  LazyCapture lazy([&] {
    ++made;
    return std::make_shared<CameraOnlyLayer>(kernel);
  });
  Units got;
  lazy.ConnectCamera(got.Sink());
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(lazy.made());
  // The first call that needs the layer makes it; connecting the sink and asking made() did not.
  EXPECT_EQ(lazy.orvyCameraPresent(), 1);
  EXPECT_EQ(made, 1);
  std::string error;
  ASSERT_EQ(lazy.orvyCameraStart(1280, 720, 24, &error), 0) << error;
  // The units reach the sink that was connected before the layer existed.
  ASSERT_TRUE(got.Feed(*kernel, SyntheticYUYV(160, 120, 0)));
  lazy.orvyCameraStop();
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(lazy.made());
}

}  // namespace
}  // namespace orvy::media
