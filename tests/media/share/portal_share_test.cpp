// The screen share of a Wayland session, end to end with no real desktop: the portal
// stand-in hands over the node of the test producer on a private PipeWire daemon, and the
// share goes through the capture bridge as the engine drives it. The layers' units are
// decoded by libavcodec and compared with the producer's known moving pattern, frame by
// frame (each picture carries its frame number).
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/libav_decoder.h"
#include "media/share/capture_bridge.h"
#include "media/share/native_capture_portal.h"
#include "platform/capture/capture_choice.h"
#include "platform/capture/pipewire_screen.h"
#include "platform/portal/moving_pattern.h"
#include "platform/portal/portal_rig.h"
#include "portal_checks.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using orvy::testing::PortalRig;
using testing::Check;
using testing::LayerCheck;
using testing::PatternLuma;
using testing::PortalShare;
using testing::Psnr;

constexpr int kW = 640, kH = 360;

// The luma of frame `frame` of the pattern at the layer's size, as the share converts and
// scales it.
std::vector<uint8_t> ReferenceLuma(uint32_t frame, int width, int height, bool rgb) {
  std::vector<uint8_t> y = PatternLuma(frame, kW, kH, rgb);
  if (width == kW && height == kH) return y;
  std::vector<uint8_t> scaled(size_t(width) * height);
  libyuv::ScalePlane(y.data(), kW, kW, kH, scaled.data(), width, width, height, libyuv::kFilterBox);
  return scaled;
}

class PortalShareDecodes : public ::testing::TestWithParam<bool> {};

TEST_P(PortalShareDecodes, ThreeLayersDecodeToTheMovingPattern) {
  const bool rgb = GetParam();
  PortalRig::Options o;
  o.width = kW;
  o.height = kH;
  o.rgb = rgb;
  PortalRig rig(o);
  ASSERT_EQ(rig.failed(), "");
  PortalShare share;
  auto listed = share.bridge->listShareSources();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "display:1");
  EXPECT_EQ((*listed)[1].id, "window:1");

  auto started = share.Start("display:1");
  ASSERT_TRUE(started.ok()) << started.error().text();
  (*started)->setLayer(1, kH / 2, 30, 1'500'000);
  (*started)->setLayer(2, kH / 4, 30, 600'000);
  ASSERT_TRUE(share.got.AwaitUnits(45)) << "the layers did not all send";
  (*started)->stop();

  std::lock_guard lock(share.got.mu);
  const int heights[3] = {kH, kH / 2, kH / 4};
  for (int layer = 0; layer < 3; ++layer) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    LayerCheck c = Check(share.got.units[layer],
                         [rgb](uint32_t frame, int w, int h) { return ReferenceLuma(frame, w, h, rgb); });
    EXPECT_EQ(c.height, heights[layer]);
    EXPECT_GE(c.pictures, 30);
    // The pattern moves: the layer shows many different frames, not one picture repeated.
    EXPECT_GE(c.frames, 10);
    EXPECT_GE(c.worst, 35.0);
    std::printf("layer %d: %d pictures, %d frames, worst %.1f dB\n", layer, c.pictures, c.frames, c.worst);
  }
  EXPECT_FALSE(share.got.ended.has_value());
}

INSTANTIATE_TEST_SUITE_P(Pixels, PortalShareDecodes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RGBx" : "BGRx"; });

// GNOME shares a window as a monitor-sized stream, black around the window, with the
// window's rectangle as each buffer's crop region: the share sends that rectangle alone and
// follows it as it moves and changes size; a buffer without a region is sent whole.
TEST(PortalShare, AWindowsCropRegionIsWhatTheShareSends) {
  using orvy::testing::CropAt;
  using orvy::testing::kCropFrames;
  PortalRig::Options o;
  o.width = kW;
  o.height = kH;
  o.crop = true;
  PortalRig rig(o);
  ASSERT_EQ(rig.failed(), "");
  PortalShare share;
  auto started = share.Start("window:1");
  ASSERT_TRUE(started.ok()) << started.error().text();
  // A round of the producer's four regions and a little more.
  ASSERT_TRUE(share.got.AwaitUnits(5 * kCropFrames, 1)) << "the share did not send";
  (*started)->stop();

  std::lock_guard lock(share.got.mu);
  auto decoder = media::testing::LibavDecoder::Open();
  ASSERT_TRUE(decoder.ok());
  std::map<std::pair<int, int>, int> sizes;  // pictures per size
  double worst = 99;
  for (const auto& unit : share.got.units[0]) {
    media::testing::LumaPicture luma;
    auto n = (*decoder)->Decode(unit, nullptr, &luma);
    if (!n.ok() || *n == 0) continue;
    const int frame = orvy::testing::ReadStamp(luma.rows.data(), luma.width, luma.height, luma.width);
    if (frame < 0) continue;
    const orvy::testing::CropRect r = CropAt(uint32_t(frame), kW, kH);
    const int w = r.width > 0 ? r.width : kW, h = r.width > 0 ? r.height : kH;
    EXPECT_EQ(luma.width, w) << "frame " << frame;
    EXPECT_EQ(luma.height, h) << "frame " << frame;
    if (luma.width != w || luma.height != h) continue;
    ++sizes[{w, h}];
    worst = std::min(worst, Psnr(luma.rows, PatternLuma(uint32_t(frame), w, h, false)));
  }
  // Every region of the round (two of them of one size) went out at its own size, with the
  // pattern and no black.
  EXPECT_EQ(sizes.size(), 3u);
  for (const auto& [size, count] : sizes) {
    EXPECT_GE(count, 5) << size.first << "x" << size.second;
  }
  EXPECT_GE(worst, 35.0);
}

TEST(PortalShare, TheStreamEndingEndsTheShareWithItsText) {
  PortalRig rig;
  ASSERT_EQ(rig.failed(), "");
  PortalShare share;
  auto started = share.Start("display:1");
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(share.got.AwaitUnits(1, 1));
  // The user stops the share from the desktop: the node goes away.
  rig.StopProducer();
  ASSERT_TRUE(share.got.AwaitEnd());
  EXPECT_EQ(share.got.ended->text(), platform::kCastEnded);
  // The bridge let the run go: a new share may start.
  (*started)->stop();
}

TEST(PortalShare, StartFailuresReachThePageWithTheirText) {
  struct Case {
    const char* start;
    bool pipewire;
    uint32_t node;     // 0: the producer's
    const char* text;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      // The page's own word for the user's cancel, unwrapped.
      {"cancel", false, 0, "canceled"},
      {"fail", false, 0, "screen share: screen cast: the desktop portal refused Start"},
      {"refuse", false, 0, "screen share: screen cast: the screen cast is not allowed here"},
      // The portal cannot reach PipeWire: its own text follows.
      {"ok", false, 0, "screen share: screen cast: the PipeWire connection: ..."},
      // A node that is not there never gives a format.
      {"ok", true, 999999, "screen share: the screen share stream did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PortalRig::Options o;
    o.start = c.start;
    o.pipewire = c.pipewire;
    o.node = c.node;
    PortalRig rig(o);
    ASSERT_EQ(rig.failed(), "");
    PortalShare share;
    std::string want = c.text;
    const bool prefix = want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0;
    if (prefix) want.resize(want.size() - 3);
    // Nothing half-started stays behind: the next try reaches the portal again (the waits
    // for a format are long enough once).
    for (int attempt = 0; attempt < (c.pipewire ? 1 : 2); ++attempt) {
      auto started = share.Start("display:1");
      ASSERT_FALSE(started.ok());
      if (prefix) {
        EXPECT_EQ(started.error().text().substr(0, want.size()), want) << started.error().text();
      } else {
        EXPECT_EQ(started.error().text(), want);
      }
      EXPECT_EQ(started.error().is(ErrorKind::canceled), want == "canceled");
    }
  }
}

TEST(PortalShare, TheNextShareOfAKindAsksWithItsRestoreToken) {
  PortalRig rig;
  ASSERT_EQ(rig.failed(), "");
  PortalShare share;
  for (const char* id : {"display:1", "display:1", "window:1"}) {
    auto started = share.Start(id);
    ASSERT_TRUE(started.ok()) << started.error().text();
    (*started)->stop();
  }
  // The second display share hands back the first's token; a window has none of its own yet.
  EXPECT_EQ(rig.Control("RestoreTokens"), "(['', 'token-1', ''],)");
  // The tokens live as long as the program: the desktop keeps each choice no longer either.
  EXPECT_EQ(rig.Control("PersistModes"), "([1, 1, 1],)");
}

// The desktop's picker stays open and the user stops the share from the app: the start
// ends at once with the page's "canceled", and the picker and the portal's session close.
TEST(PortalShare, ACancelEndsAStartWhosePickerNeverAnswers) {
  PortalRig::Options o;
  o.start = "hang";
  o.pipewire = false;
  PortalRig rig(o);
  ASSERT_EQ(rig.failed(), "");
  PortalShare share;
  CancelPtr cancel = CancelSignal::Make();
  auto started = std::async(std::launch::async, [&] { return share.Start("display:1", cancel); });
  // A failed check below still ends the start before its future is waited for.
  struct Ends {
    CancelPtr cancel;
    ~Ends() { cancel->Cancel(); }
  } ends{cancel};
  // The portal has the Start: the picker shows.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (rig.Control("Starts") != "(1,)" && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(started.wait_for(20ms), std::future_status::timeout) << "the start ended on its own";
  }
  ASSERT_EQ(rig.Control("Starts"), "(1,)");
  cancel->Cancel();
  // The picker would wait three minutes.
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "the start did not end at the cancel";
  auto result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "canceled");
  EXPECT_TRUE(result.error().is(ErrorKind::canceled));
  const std::string closed = rig.Control("Closed");
  EXPECT_NE(closed.find("/org/freedesktop/portal/desktop/request/"), std::string::npos) << closed;
  EXPECT_NE(closed.find("/org/freedesktop/portal/desktop/session/"), std::string::npos) << closed;
  // Nothing is left half-started: the bridge takes the next share.
  EXPECT_FALSE(share.bridge->shareActive());
}

TEST(PortalShare, WithoutThePortalNothingStarts) {
  PortalRig::Options o;
  o.pipewire = false;
  PortalRig rig(o);
  ASSERT_EQ(rig.failed(), "");
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_GT(platform::ThisSession(platform::kScreenCastPortal).portal, 0u);
  // A bus with no portal on it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvy-no-bus", 1);
  EXPECT_EQ(platform::ThisSession(platform::kScreenCastPortal).portal, 0u);
  PortalShare share;
  auto started = share.Start("display:1");
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text().find("no session bus"), std::string::npos) << started.error().text();
}

TEST(CaptureChoice, ThePortalServesWaylandAndSessionsWithoutX) {
  struct Case {
    bool wayland, x11;
    uint32_t portal;
    bool use;
  };
  const Case cases[] = {
      {true, true, 4, true},                              // Wayland with Xwayland: X11 would see no other window
      {true, false, 4, true},   {false, false, 4, true},  // no X server to ask
      {false, true, 4, false},                            // X11 as today
      {true, true, 0, false},                             // no portal: X11's answers stay
      {false, false, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::UsePortal({c.wayland, c.x11, c.portal}), c.use) << c.wayland << c.x11 << c.portal;
  }
}

}  // namespace
}  // namespace orvy::media
