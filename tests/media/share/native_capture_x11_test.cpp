// The X11 native layer on an Xvfb of the test's own: what the bridge lists and probes, the
// sound of a window's share, and the fixed answers of a desktop without permissions or a
// camera.
#include "media/share/native_capture_x11.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/share/capture_bridge.h"
#include "media/share_fakes.h"
#include "platform/capture/xvfb.h"

namespace orvy::media {
namespace {

platform::ScreenSourceOpener NoSources() {
  return [](uint32_t, bool, const CancelPtr&) -> Result<std::unique_ptr<platform::ScreenSource>> {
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

// A mapped, titled window of the connection's client, made before the call returns.
xcb_window_t TitledWindow(xcb_connection_t* c, const std::string& title) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_map_window(c, w);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return w;
}

// The checks of the test below, inside a PID namespace of their own.
void InOwnPidNamespace(const std::string& display, xcb_window_t theirs) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_window_t ours = TitledWindow(c, "ours");
  auto native = std::make_shared<NativeCaptureX11>(display, NoSources());
  // The server's id of the other window's owner names no process here: the owner is
  // unknown, so neither a signal probe nor the owner's sound can be had.
  int32_t owner = -5;
  EXPECT_EQ(native->orvyWindowExists(theirs, &owner), 1);
  EXPECT_EQ(owner, 0);
  owner = -5;
  EXPECT_EQ(native->orvyWindowExists(ours, &owner), 1);
  EXPECT_EQ(owner, 0);
  // Our own window is still told apart (by the server's id of our own client), and no
  // program path is read from ids of another namespace.
  std::vector<NativeSource> sources;
  std::string error;
  ASSERT_GE(native->orvyListSources(&sources, &error), 0) << error;
  std::vector<std::string> titles;
  for (const NativeSource& s : sources) {
    if (s.is_window) {
      titles.push_back(s.title);
      EXPECT_EQ(s.path, "") << s.title;
    }
  }
  EXPECT_EQ(titles, std::vector<std::string>{"theirs"});
  xcb_disconnect(c);
}

// The client in a PID namespace of its own (the usual sandbox) against an X server outside
// it: the server's process ids are not ours. Run again under unshare where the test may.
TEST(NativeCaptureX11, InAPidNamespaceOfItsOwnItTrustsNoProcessId) {
  if (const char* child = std::getenv("ORVY_TEST_PID_NS")) {
    std::string spec = child;  // "DISPLAY WINDOW"
    const size_t space = spec.find(' ');
    ASSERT_NE(space, std::string::npos);
    InOwnPidNamespace(spec.substr(0, space), static_cast<xcb_window_t>(std::stoul(spec.substr(space + 1))));
    return;
  }
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no PID namespace of our own here";
  }
  orvy::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t theirs = TitledWindow(c, "theirs");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string command = "ORVY_TEST_PID_NS='" + x.display() + " " + std::to_string(theirs) +
                              "' unshare --pid --fork --mount-proc '" + self +
                              "' --gtest_filter=NativeCaptureX11.InAPidNamespaceOfItsOwnItTrustsNoProcessId";
  EXPECT_EQ(std::system(command.c_str()), 0);
  xcb_disconnect(c);
}

// The X server's answer for a window whose owner it cannot name (a client in a PID
// namespace of its own, or on a remote connection): no process id.
class UnnamedOwners final : public NativeCaptureX11 {
 public:
  using NativeCaptureX11::NativeCaptureX11;
  int orvyWindowExists(uint32_t id, int32_t* owner_pid) override {
    const int exists = NativeCaptureX11::orvyWindowExists(id, owner_pid);
    if (owner_pid && exists == 1) *owner_pid = 0;
    return exists;
  }
};

// A window's share carries its owner's sound alone: shared with sound, a window whose owner
// is unknown carries none, not every other program's. Under a sound server of the test's
// own, on which the share of a window whose owner the server names (ours) does get sound.
TEST(NativeCaptureX11, AWindowOfAnUnknownOwnerIsSharedWithoutSound) {
  if (std::getenv("ORVY_WITH_PULSE") == nullptr) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The sound server's client library is not built with the thread sanitiser.
    const std::string command = "TSAN_OPTIONS=\"${TSAN_OPTIONS:-} suppressions=" + std::string(ORVY_SOURCE_DIR) +
                                "/tests/media/tsan-pulse.supp\" '" + ORVY_SOURCE_DIR + "/tests/media/with_pulse' '" +
                                self + "' --gtest_filter=NativeCaptureX11.AWindowOfAnUnknownOwnerIsSharedWithoutSound";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  orvy::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t window = TitledWindow(c, "player");
  struct Case {
    const char* name;
    bool owner_named;
    bool sound;
  };
  for (const Case& k : {Case{"owner named", true, true}, Case{"owner unknown", false, false}}) {
    SCOPED_TRACE(k.name);
    testing::FakeScreen screen(200, 200);
    testing::FakeEncoders encoders;
    ShareCaptureOptions options;
    options.encoders = encoders.Factory();
    options.repeat_timer = false;
    std::shared_ptr<NativeCaptureX11> sharing =
        k.owner_named ? std::make_shared<NativeCaptureX11>(x.display(), screen.Opener(), options)
                      : std::make_shared<UnnamedOwners>(x.display(), screen.Opener(), options);
    ShareSink sink;
    sink.frame = [](int, std::span<const uint8_t>, bool, bool) {};
    sink.audio = [](std::span<const int16_t>) {};
    sharing->Connect(sink);
    bool audio_ok = !k.sound;
    std::string error;
    EXPECT_EQ(sharing->orvyStartShare(window, true, 0, 30, 1'000'000, true, &audio_ok, &error, nullptr), 0)
        << error;
    EXPECT_EQ(audio_ok, k.sound);
    sharing->orvyStopShare();
  }
  xcb_disconnect(c);
}

TEST(NativeCaptureX11, HasNoCameraYet) {
  NativeCaptureX11 native(":0", NoSources());
  std::string error;
  EXPECT_EQ(native.orvyCameraStart(1280, 720, 24, &error), -1);
  EXPECT_EQ(error, "no camera found");
  EXPECT_EQ(native.orvyShareLayers(), 3);
  bool audio_ok = true;
  EXPECT_EQ(native.orvyStartShare(1, false, 0, 30, 1'000'000, true, &audio_ok, &error, nullptr), -1);
  EXPECT_EQ(error, "display not found");
  EXPECT_FALSE(audio_ok);
}

}  // namespace
}  // namespace orvy::media
