// A Wayland session's share in a call: the portal stand-in hands over the test producer's
// full-HD screen, and the real engine shares it through the real capture and encoders to
// the in-process media server on 127.0.0.1, which allows three layers: every one of them
// goes out, each at its own picture height.
#include <gtest/gtest.h>

#include <map>

#include <thread>

#include "call_fixture.h"
#include "media/share/native_capture_portal.h"
#include "platform/capture/pipewire_screen.h"
#include "platform/portal/portal_rig.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;
using orvy::testing::PortalRig;

// Made before the engine, which the bridge is handed to.
struct PortalNative {
  std::shared_ptr<NativeCapturePortal> native = std::make_shared<NativeCapturePortal>(platform::OpenPortalScreen());
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
  PortalNative() { native->Connect(BridgeSink(bridge)); }
};

class PortalCall : protected PortalNative, public CallTest {
 protected:
  PortalCall()
      : CallTest([b = bridge](std::shared_ptr<rtc::GlibLoop> loop,
                              std::shared_ptr<Taps>) { return WithShareSide(std::move(loop), b); },
                 VoiceSections()) {}
  ~PortalCall() override { bridge->Close(); }

  // The units the server received on an SSRC (packets that end a picture).
  size_t Units(uint32_t ssrc) {
    size_t n = 0;
    for (const rtc::RtpPacket& p : server->rtc()->Received()) n += p.header.ssrc == ssrc && p.header.marker;
    return n;
  }
};

TEST_F(PortalCall, EveryLayerTheRoomAllowsGoesOut) {
  PortalRig::Options o;
  o.width = 1920;
  o.height = 1080;
  o.fps = 10;
  PortalRig portal(o);
  ASSERT_EQ(portal.failed(), "");

  ASSERT_NO_FATAL_FAILURE(JoinPlain("c1"));
  ShareSide& side = rig.engine->share();
  Status started = side.StartShare("display:1", "Screen", 0, 30, false);
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_NO_FATAL_FAILURE(OfferShare());
  std::map<std::string, uint32_t> ssrc;
  for (const auto& s : Pc()->GetSenders()) ssrc[s->track()->id()] = s->ssrc();
  ASSERT_EQ(ssrc.count("video:2"), 1u);

  // The loop learns the picture and starts the two layers below it; each layer then sends
  // pictures of the producer's moving screen.
  const char* layers[3] = {"video", "video:1", "video:2"};
  bool all = false;
  for (int i = 0; i < 400 && !all; ++i) {
    Step(50ms);
    all = true;
    for (const char* id : layers) all = all && Units(ssrc[id]) >= 10;
    if (!all) std::this_thread::sleep_for(25ms);  // the capture runs on the real clock
  }
  for (const char* id : layers) {
    EXPECT_GE(Units(ssrc[id]), 10u) << id;
    std::printf("%s: %zu units\n", id, Units(ssrc[id]));
  }
  side.StopShare();
}

}  // namespace
}  // namespace orvy::media::testing
