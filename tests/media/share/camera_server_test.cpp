// The camera over a real connection to the stand-in media server: the voice state tells
// of it, the next offer takes its track, the server receives its key frame, and a
// picture-loss request on its SSRC reaches the camera.
#include <gtest/gtest.h>

#include <thread>

#include "call_fixture.h"
#include "camera_native.h"
#include "media/base/h264_payload.h"
#include "media/share/share_side.h"
#include "synthetic_camera.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeEvent;
using platform::testing::FakeNode;
using platform::testing::FakeV4L2;

std::shared_ptr<FakeV4L2> Device() {
  auto d = std::make_shared<FakeV4L2>();
  FakeNode node;
  node.formats = {V4L2_PIX_FMT_YUYV};
  node.answer_width = 320;
  node.answer_height = 240;
  d->nodes = {node};
  return d;
}

// Made before the engine, which the bridge is handed to.
struct CameraDevice {
  std::shared_ptr<FakeV4L2> device = Device();
  std::shared_ptr<CameraNative> native = std::make_shared<CameraNative>(device);
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
};

class CameraServer : protected CameraDevice, public CallTest {
 protected:
  CameraServer()
      : CallTest([b = bridge](std::shared_ptr<rtc::GlibLoop> loop,
                              std::shared_ptr<Taps>) { return WithShareSide(std::move(loop), b); },
                 VoiceSections()) {
    native->Connect(BridgeCameraSink(bridge));
  }
  void Show(int n) {
    FakeEvent e;
    e.bytes = SyntheticYUYV(320, 240, n);
    device->Push(std::move(e));
  }
};

TEST_F(CameraServer, TheCameraTrackOverTheStandInServer) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 1));
  ASSERT_TRUE(server->Drain());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  rig.engine->crypt().SetPlain(true);  // frames go unsealed, so the server reads them

  ASSERT_TRUE(rig.engine->share().StartCamera().ok());
  EXPECT_EQ(LastSent("VOICE_STATE")["camera"], true);

  server->Offer(2);
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 2));
  ASSERT_TRUE(server->Drain());
  uint32_t ssrc = 0;
  std::string stream;
  for (const auto& s : Pc()->GetSenders()) {
    if (s->track()->id() != "camvideo") continue;
    ssrc = s->ssrc();
    stream = s->track()->stream_id();
  }
  ASSERT_NE(ssrc, 0u) << "no camera sender";
  EXPECT_EQ(stream, "camera");

  // Pictures flow until the server has the camera's key frame.
  int n = 0;
  ASSERT_TRUE(WaitUntil([&] {
    Show(n++);
    std::this_thread::sleep_for(20ms);
    return Keys(ssrc) > 0;
  }));

  // A picture-loss request on the camera's SSRC asks the camera for a key frame.
  const int before = native->keys.load();
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  ASSERT_TRUE(server->rtc()->SendRtcp({rtc::PictureLossIndication{.sender_ssrc = 1111, .media_ssrc = ssrc}}).ok());
  ASSERT_TRUE(WaitUntil([&] { return native->keys.load() > before; }));

  rig.engine->share().StopCamera();
  EXPECT_EQ(LastSent("VOICE_STATE")["camera"], false);
  EXPECT_EQ(device->seen().opened, device->seen().closed);
}

}  // namespace
}  // namespace orvy::media::testing
