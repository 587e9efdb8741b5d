// The X11 native layer on an Xvfb of the test's own: what the bridge lists and probes, and
// the fixed answers of a desktop without permissions or a camera.
#include "media/share/native_capture_x11.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "media/share/capture_bridge.h"
#include "platform/capture/xvfb.h"

namespace orvy::media {
namespace {

platform::ScreenSourceOpener NoSources() {
  return [](uint32_t, bool) -> Result<std::unique_ptr<platform::ScreenSource>> {
    return Error("display not found");
  };
}

TEST(NativeCaptureX11, ListsTheDisplayWithItsThumbnailAndProbesWindows) {
  orvy::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  // Held all along: the server resets whenever its last client leaves.
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  auto native = std::make_shared<NativeCaptureX11>(x.display(), NoSources());
  EXPECT_EQ(native->orvyScreenPermission(), 1);
  std::vector<NativeSource> sources;
  std::string error;
  ASSERT_EQ(native->orvyListSources(&sources, &error), 1) << error;
  EXPECT_EQ(sources[0].title, "Display 1");
  EXPECT_FALSE(sources[0].is_window);
  EXPECT_EQ(sources[0].width, 1920);
  EXPECT_EQ(sources[0].height, 1080);
  ASSERT_GE(sources[0].thumb.size(), 4u);
  EXPECT_EQ(sources[0].thumb.substr(0, 2), "\xFF\xD8");

  // Through the bridge: the page's record, with the thumbnail.
  auto bridge = CaptureBridge::Create(native);
  auto listed = bridge->listShareSources();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  bridge->Close();

  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_flush(c);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  int32_t owner = -5;
  EXPECT_EQ(native->orvyWindowExists(w, &owner), 1);
  EXPECT_EQ(owner, getpid());
  EXPECT_EQ(native->orvyWindowExists(w + 1000, nullptr), 0);
  // The server gone: the probe's connection cannot ask. (Nothing more to check here: the
  // display's number may already serve another test's server.)
  x.Stop();
  xcb_disconnect(c);
  EXPECT_EQ(native->orvyWindowExists(w, nullptr), -1);
}

TEST(NativeCaptureX11, HasNoCameraYet) {
  NativeCaptureX11 native(":0", NoSources());
  std::string error;
  EXPECT_EQ(native.orvyCameraStart(1280, 720, 24, &error), -1);
  EXPECT_EQ(error, "no camera found");
  EXPECT_EQ(native.orvyShareLayers(), 3);
  bool audio_ok = true;
  EXPECT_EQ(native.orvyStartShare(1, false, 0, 30, 1'000'000, true, &audio_ok, &error), -1);
  EXPECT_EQ(error, "display not found");
  EXPECT_FALSE(audio_ok);
}

}  // namespace
}  // namespace orvy::media
