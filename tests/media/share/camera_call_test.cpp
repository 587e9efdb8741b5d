// The user's camera in a call: the share side on the recording services, over a capture
// bridge whose native layer is the real Video4Linux2 path on a scripted device fed with
// the synthetic camera's pictures. What leaves is read back from the "me:cam" preview,
// which shows each unit as the camera's sender rewrote it: libavcodec decodes it and
// ffprobe reads its profile, colour and size. Also a camera started across the end of a
// call on the real engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine_fakes.h"
#include "engine_rig.h"
#include "media/share/share_side.h"
#include "rtc/track_local.h"
#include "camera_native.h"
#include "camera_stream.h"
#include "synthetic_camera.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeEvent;
using platform::testing::FakeNode;
using platform::testing::FakeV4L2;
using testing::CameraNative;
using testing::Entry;
using testing::Journal;
using testing::RecordingServices;

const char kAccessText[] =
    "camera access is off — enable Orvy under System Settings → Privacy & Security → Camera";

struct Rig {
  Journal journal;
  RecordingServices services{journal};
  std::shared_ptr<FakeV4L2> device = std::make_shared<FakeV4L2>();
  std::shared_ptr<CameraNative> native = std::make_shared<CameraNative>(device);
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
  ShareSession* side = nullptr;
  int width = 0, height = 0;
  uint32_t format = V4L2_PIX_FMT_YUYV;

  // One camera node; `setup` changes it before anything asks the device.
  explicit Rig(std::function<void(FakeNode&)> setup = nullptr) {
    FakeNode node;
    node.formats = {V4L2_PIX_FMT_YUYV};
    if (setup) setup(node);
    device->nodes = {node};
    if (node.path.empty()) device->nodes.clear();
    native->Connect(BridgeCameraSink(bridge));
    ShareSideOptions o;
    o.bridge = bridge;
    auto s = std::make_unique<ShareSession>(services, o);
    side = s.get();
    services.UseShare(std::move(s));
    services.SetChannel("c1");
  }
  ~Rig() {
    side->StopCamera();
    services.Close();
    services.JoinTasks();
  }
  bool Camera() {
    std::lock_guard lock(services.mu());
    return side->stateLocked().camera;
  }
  std::shared_ptr<rtc::TrackLocal> Track() {
    std::lock_guard lock(services.mu());
    return side->tracksLocked().camera;
  }
  // Starts the camera and learns the size and format the driver settled on.
  Status Start() {
    Status st = side->StartCamera();
    FakeV4L2::Seen seen = device->seen();
    const FakeNode& n = device->nodes.empty() ? FakeNode{} : device->nodes[0];
    width = int(n.answer_width ? n.answer_width : seen.width);
    height = int(n.answer_height ? n.answer_height : seen.height);
    format = seen.pixelformat;
    return st;
  }
  // Hands the device picture n and waits until the preview has shown it.
  bool Show(int n) {
    const size_t before = Previews().size();
    FakeEvent e;
    e.bytes = format == V4L2_PIX_FMT_MJPEG ? testing::SyntheticMJPEG(width, height, n)
                                           : testing::SyntheticYUYV(width, height, n);
    device->Push(std::move(e));
    return journal.AwaitCount("emit share:h264", before + 1);
  }
  void Push(FakeEvent::Kind kind, int err = 0) {
    FakeEvent e;
    e.kind = kind;
    e.err = err;
    device->Push(std::move(e));
  }
  // The "me:cam" preview's units, in order.
  std::vector<std::vector<uint8_t>> Previews() {
    std::vector<std::vector<uint8_t>> out;
    for (const Entry& e : journal.Starting("emit share:h264")) {
      if (e.value["user_id"] != "me:cam") continue;
      out.push_back(e.value["data"]["bytes"].get<std::vector<uint8_t>>());
    }
    return out;
  }
};

struct DeviceCase {
  const char* name;
  std::function<void(FakeNode&)> node;
  std::string error;  // empty: the camera starts
  int width = 0, height = 0;
  bool eintr = false;  // the first poll is interrupted
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class CameraDevices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(CameraDevices, StartInTheCall) {
  const DeviceCase& c = GetParam();
  Rig r(c.node);
  if (c.eintr) r.Push(FakeEvent::eintr);
  Status st = r.Start();
  if (!c.error.empty()) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(r.Camera());
    EXPECT_EQ(r.journal.Count("sendState"), 0u);
    EXPECT_EQ(r.device->seen().opened, r.device->seen().closed);
    // A refused start leaves the bridge free for the next.
    EXPECT_EQ(r.side->StartCamera().error().text(), c.error);
    return;
  }
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(r.Camera());
  EXPECT_EQ(r.journal.names(), (std::vector<std::string>{"sendState", "emitMe"}));
  std::shared_ptr<rtc::TrackLocal> track = r.Track();
  ASSERT_TRUE(track);
  EXPECT_EQ(track->id(), "camvideo");
  EXPECT_EQ(track->stream_id(), "camera");
  EXPECT_EQ(r.width, c.width);
  EXPECT_EQ(r.height, c.height);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(r.Show(n)) << "picture " << n;
  std::vector<Entry> shown = r.journal.Starting("emit share:h264");
  EXPECT_EQ(shown.front().value["key"], true);
  EXPECT_EQ(shown.front().value["seq"], 1);
  EXPECT_EQ(shown.back().value["seq"], 5);
  testing::ExpectCameraStream(r.Previews(), c.width, c.height, c.name);

  r.side->StopCamera();
  EXPECT_FALSE(r.Camera());
  EXPECT_EQ(r.device->seen().opened, r.device->seen().closed);
  EXPECT_EQ(r.journal.names().back(), "emitMe");
  EXPECT_EQ(r.Track(), track);  // the sender stays for the next start
}

INSTANTIATE_TEST_SUITE_P(
    Table, CameraDevices,
    ::testing::Values(
        DeviceCase{"Mjpeg", [](FakeNode& n) { n.formats = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}; }, "", 1280, 720},
        DeviceCase{"Yuyv", [](FakeNode& n) { n.formats = {V4L2_PIX_FMT_YUYV}; }, "", 1280, 720},
        DeviceCase{"AnswersVga",
                   [](FakeNode& n) {
                     n.answer_width = 640;
                     n.answer_height = 480;
                   },
                   "", 640, 480},
        DeviceCase{"InterruptedPoll", nullptr, "", 1280, 720, true},
        DeviceCase{"Busy", [](FakeNode& n) { n.s_fmt_errno = EBUSY; }, "camera: camera is busy"},
        DeviceCase{"NoNode", [](FakeNode& n) { n.path.clear(); }, "camera: no camera found"},
        DeviceCase{"NoAccess", [](FakeNode& n) { n.open_errno = EACCES; }, kAccessText}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  FakeEvent::Kind kind;
  int err;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CameraFailures : public ::testing::TestWithParam<FailureCase> {};

// The camera stops delivering mid-stream: the page hears why, the camera is off with its
// state told, the device is given back and the camera can start again.
TEST_P(CameraFailures, TurnTheCameraOffAndSayWhy) {
  const FailureCase& c = GetParam();
  Rig r;
  ASSERT_TRUE(r.Start().ok());
  ASSERT_TRUE(r.Show(0));
  r.journal.Clear();
  r.Push(c.kind, c.err);
  ASSERT_TRUE(r.journal.AwaitCount("emitMe", 1));
  EXPECT_EQ(r.journal.names(), (std::vector<std::string>{"emitError", "sendState", "emitMe"}));
  EXPECT_EQ(r.journal.Starting("emitError")[0].value["message"], "camera stopped: No such device");
  EXPECT_FALSE(r.Camera());
  EXPECT_EQ(r.native->stops.load(), 1);
  EXPECT_EQ(r.device->seen().opened, r.device->seen().closed);

  ASSERT_TRUE(r.Start().ok());
  EXPECT_TRUE(r.Camera());
  ASSERT_TRUE(r.Show(1));
}

INSTANTIATE_TEST_SUITE_P(Table, CameraFailures,
                         ::testing::Values(FailureCase{"Unplugged", FakeEvent::dqbuf_error, ENODEV},
                                           FailureCase{"PollError", FakeEvent::poll_error, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraCall, OnlyInACall) {
  Rig r;
  r.services.SetChannel("");
  Status st = r.side->StartCamera();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "join a voice channel before turning the camera on");
  EXPECT_EQ(r.native->starts.load(), 0);
}

TEST(CameraCall, StartingTwiceStartsOnce) {
  Rig r;
  ASSERT_TRUE(r.Start().ok());
  ASSERT_TRUE(r.side->StartCamera().ok());
  EXPECT_EQ(r.native->starts.load(), 1);
  EXPECT_EQ(r.device->seen().opened - r.device->seen().closed, 1);  // one camera holds the device
  EXPECT_EQ(r.journal.Count("sendState"), 1u);
  ASSERT_TRUE(r.Show(0));
}

// Starts the camera with `start` and runs `meanwhile` while its device is being opened;
// answers what the start answered. Later starts are not held.
Status StartAcross(CameraNative& native, const std::function<Status()>& start, const std::function<void()>& meanwhile) {
  std::promise<void> entered, go_on;
  std::shared_future<void> going = go_on.get_future().share();
  native.before_start = [&entered, going] {
    entered.set_value();
    going.wait();
  };
  std::future<Status> started = std::async(std::launch::async, start);
  entered.get_future().wait();
  meanwhile();
  go_on.set_value();
  Status st = started.get();
  native.before_start = nullptr;
  return st;
}

// The call ends while the device is still being opened: the new camera is stopped again
// and nothing of it is kept or told.
TEST(CameraCall, LeavingWhileTheCameraStarts) {
  Rig r;
  Status st = StartAcross(*r.native, [&] { return r.side->StartCamera(); }, [&] { r.services.SetChannel(""); });
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(r.Camera());
  EXPECT_FALSE(r.Track());
  EXPECT_EQ(r.native->stops.load(), 1);
  EXPECT_EQ(r.device->seen().opened, r.device->seen().closed);
  EXPECT_EQ(r.journal.Count("sendState"), 0u);

  r.services.SetChannel("c2");
  ASSERT_TRUE(r.Start().ok());
  EXPECT_TRUE(r.Camera());
}

// The real engine's end of a call with the real share side over the scripted camera.
struct EngineCamera {
  std::shared_ptr<FakeV4L2> device = std::make_shared<FakeV4L2>();
  std::shared_ptr<CameraNative> native = std::make_shared<CameraNative>(device);
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
  std::unique_ptr<testing::EngineRig> rig;

  EngineCamera() {
    FakeNode node;
    node.formats = {V4L2_PIX_FMT_YUYV};
    device->nodes = {node};
    native->Connect(BridgeCameraSink(bridge));
    EngineOptions o;
    ShareSideOptions share;
    share.bridge = bridge;
    share.log = [](const std::string&) {};
    o.share = MakeShareSide(share);
    rig = std::make_unique<testing::EngineRig>(std::move(o));
    rig->SetChannel("c1");
  }
  ~EngineCamera() {
    side().StopCamera();
    rig.reset();
  }
  ShareSide& side() { return rig->engine->share(); }
  bool Camera() {
    std::lock_guard lock(rig->engine->mu());
    return side().stateLocked().camera;
  }
  // Leaves the call, its cue played out.
  void Leave() {
    auto left = std::async(std::launch::async, [&] { rig->engine->Leave(); });
    EXPECT_TRUE(rig->clock->AwaitPending(1)) << "the leave cue's wait";
    rig->clock->Advance(1s);
    left.get();
  }
};

// A camera asked for while the call ends, once the end has stopped the camera it found, is
// refused: it does not outlive the call.
TEST(CameraCall, ACameraStartedWhileTheCallEndsDoesNotOutliveIt) {
  EngineCamera e;
  std::optional<Status> started;
  e.rig->audio->on_stop_audio = [&] { started = e.side().StartCamera(); };
  e.Leave();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->ok());
  EXPECT_EQ(started->error().text(), "join a voice channel before turning the camera on");
  EXPECT_EQ(e.native->starts.load(), 0);
  EXPECT_FALSE(e.Camera());
}

// A camera asked for in a call whose device opens only after that call has ended and the
// next one in the same channel has begun: the new camera is stopped again and not kept.
TEST(CameraCall, ACameraStartedAcrossTheCallsEndIsStoppedAfterIt) {
  EngineCamera e;
  Status st = StartAcross(*e.native, [&] { return e.side().StartCamera(); }, [&] {
    e.Leave();
    e.rig->SetChannel("c1");
  });
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(e.Camera());
  EXPECT_EQ(e.native->stops.load(), 1);
  EXPECT_EQ(e.device->seen().opened, e.device->seen().closed);

  // The call that is up now gets a camera of its own.
  ASSERT_TRUE(e.side().StartCamera().ok());
  EXPECT_TRUE(e.Camera());
}

// The preview's key-frame requests reach the camera through its 3 s gate and only while
// the preview waits for a key frame. (The full queue that asks is the share preview's rule,
// OfferPreview, tested with the share session.)
TEST(CameraCall, PreviewKeyRequestsAtMostOncePerThreeSeconds) {
  Rig r;
  ASSERT_TRUE(r.Start().ok());
  KeyframeGate& gate = r.services.camPreviewKeys();
  for (int i = 0; i < 4; ++i) gate.request();
  EXPECT_EQ(r.native->keys.load(), 1);
  r.services.clock.Advance(2900ms);
  EXPECT_EQ(r.native->keys.load(), 1);
  r.services.clock.Advance(100ms);
  EXPECT_EQ(r.native->keys.load(), 2);

  ASSERT_TRUE(r.Show(0));  // a key frame: the preview no longer waits
  r.services.clock.Advance(3s);
  gate.request();
  r.services.clock.Advance(3s);
  EXPECT_EQ(r.native->keys.load(), 2);

  // "me:cam" asks again: the preview restarts and waits, so the camera is asked.
  r.side->RequestKeyframe("me:cam");
  EXPECT_EQ(r.native->keys.load(), 3);
}

TEST(CameraCall, CameraPresentAsksTheDevice) {
  Rig with;
  EXPECT_TRUE(with.side->CameraPresent());
  Rig without([](FakeNode& n) { n.path.clear(); });
  EXPECT_FALSE(without.side->CameraPresent());
  Rig metadata([](FakeNode& n) { n.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING; });
  EXPECT_FALSE(metadata.side->CameraPresent());
}

}  // namespace
}  // namespace orvy::media
