// The share picker's listing on an Xvfb of the test's own, checked against what xwininfo
// and xprop read from the same server.
#include "platform/capture/x11_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "common/command_output.h"
#include "core/temp_dir.h"
#include "platform/capture/xvfb.h"

namespace orvy::platform {
namespace {

using namespace std::chrono_literals;
using testing::CommandOutput;
using Conn = testing::XConn;
using testing::WindowFixture;

// The listing once every title in `want` shows (up to 20 s), by title.
std::map<std::string, CaptureSource> ListWhenShown(xcb_connection_t* c, const std::vector<std::string>& want,
                                                  std::vector<CaptureSource>* all = nullptr) {
  // Keyed by title, so windows that share one collapse into the entry listed last; a caller that
  // must count sources or see their order passes `all`.
  std::map<std::string, CaptureSource> by_title;
  auto until = std::chrono::steady_clock::now() + 20s;
  do {
    auto listed = ListSources(c, 0, getpid());
    EXPECT_TRUE(listed.ok()) << listed.error().text();
    // EXPECT lets the function run on, and ASSERT can't be used in one that returns a value, so a
    // failed listing has to leave here, before it is dereferenced below.
    if (!listed.ok()) return {};
    // Each round starts empty, so a window that has closed since the last listing doesn't linger
    // in the result.
    by_title.clear();
    for (const CaptureSource& s : *listed) by_title[s.title] = s;
    // Copied before the titles are checked, so even after a timeout the caller holds the last
    // listing, in the order ListSources gave.
    if (all) *all = *listed;
    bool shown = true;
    for (const std::string& t : want) shown = shown && by_title.count(t);
    if (shown) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  // Running out of time is no failure in itself: the last listing comes back without the missing
  // titles, and it is the caller's own checks that must notice.
  return by_title;
}

// The window holding our own title: this process's windows are never offered.
xcb_window_t OwnWindow(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 300, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  // Titled and 300x300, so neither a missing title nor its size can account for its absence from
  // the listing: only its owner can.
  const std::string title = "mine";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
  xcb_map_window(c, w);
  // xcb buffers requests, and nothing here waits for a reply that would send them. The window
  // lasts as long as the connection, which the caller must therefore keep open.
  xcb_flush(c);
  return w;
}

TEST(X11Sources, DisplaysThenTheWindowsOfOthersBigEnoughAndTitled) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(x.RunWindowManager()) << "openbox did not take the screen";
  pid_t xterm = x.Run({"xterm", "-T", "a terminal", "-geometry", "80x24"});
  // The limits are 120 wide and 90 high. Each of the first two windows falls one pixel short in
  // one direction with ample room in the other, so each limit is tested by itself; the third sits
  // exactly on both and must be listed.
  x.Run({WindowFixture(), "119", "300", "too narrow", "Fixture"});
  x.Run({WindowFixture(), "300", "89", "too low", "Fixture"});
  x.Run({WindowFixture(), "120", "90", "just big enough", "Fixture"});
  x.Run({WindowFixture(), "300", "300", "", "Untitled"});
  // Neither byte is valid UTF-8 where it stands: 0xff never is, and 0xe9 opens a three-byte
  // sequence that the '!' breaks off. The fixture writes them to _NET_WM_NAME unchanged.
  x.Run({WindowFixture(), "300", "300", "odd \xff bytes \xe9!", "Fixture"});
  // With "latin1" the title goes into WM_NAME instead, where the single byte 0xe9 is é; the
  // listing must give it as UTF-8, c3 a9.
  x.Run({WindowFixture(), "300", "300", "caf\xe9", "Fixture", "latin1"});
  Conn c(xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
  // xcb_connect never returns null; a failed connection is an object in an error state, so this is
  // the check that counts.
  ASSERT_FALSE(xcb_connection_has_error(c.get()));
  OwnWindow(c.get());

  std::vector<CaptureSource> all;
  // Each bad byte becomes one U+FFFD, which is ef bf bd in UTF-8, and the text around it stays.
  const std::string odd = "odd \xef\xbf\xbd bytes \xef\xbf\xbd!";
  // Only windows that should be listed can be waited for here; those that should be missing are
  // dealt with further down.
  auto listed = ListWhenShown(c.get(), {"a terminal", "just big enough", odd, "caf\xc3\xa9"}, &all);
  ASSERT_FALSE(all.empty());

  // One display, first, the size of the screen.
  EXPECT_FALSE(all[0].is_window);
  EXPECT_EQ(all[0].title, "Display 1");
  // The size given to Xvfb on its command line.
  EXPECT_EQ(all[0].width, 1920);
  EXPECT_EQ(all[0].height, 1080);
  EXPECT_NE(all[0].id, 0u);
  EXPECT_TRUE(all[0].app.empty());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(all[i].is_window) << all[i].title;

  // Those left out are on the screen all the same.
  const std::string env = "DISPLAY=" + x.display() + " ";
  std::string tree;
  // The programs start in their own time, and a window not yet there would pass for one left out.
  // So xwininfo is asked up to 200 times, 100 ms apart, until both small windows exist.
  for (int i = 0; i < 200; ++i) {
    tree = CommandOutput(env + "xwininfo -root -tree");
    if (tree.find("\"too narrow\"") != std::string::npos && tree.find("\"too low\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const char* out : {"too narrow", "too low", "mine"}) {
    // The quotes are part of the search, so a longer title that merely contains the words doesn't
    // count.
    EXPECT_NE(tree.find("\"" + std::string(out) + "\""), std::string::npos) << out << " is not on the screen";
  }
  // Listed afresh now that the small windows are known to exist; the earlier listing may have been
  // taken before they did.
  listed = ListWhenShown(c.get(), {"a terminal"});
  for (const char* out : {"too narrow", "too low", "mine"}) EXPECT_EQ(listed.count(out), 0u) << out;
  // The window started with an empty title has none to look up, so it would show only as an empty
  // key.
  for (const auto& [title, s] : listed) EXPECT_FALSE(title.empty());
  // This has to stop the test on failure, since operator[] below would quietly insert a blank
  // source for a missing title.
  ASSERT_EQ(listed.count("just big enough"), 1u);
  EXPECT_EQ(listed["just big enough"].width, 120);
  EXPECT_EQ(listed["just big enough"].height, 90);
  // WM_CLASS holds two strings, "fixture" and then the class given on the command line; the app is
  // the second.
  EXPECT_EQ(listed["just big enough"].app, "Fixture");
  EXPECT_EQ(listed["just big enough"].path, WindowFixture());
  EXPECT_EQ(listed.count(odd), 1u) << "a title's bad bytes are replaced";
  EXPECT_EQ(listed.count("caf\xc3\xa9"), 1u) << "WM_NAME is Latin-1";

  // The terminal as xwininfo and xprop see it.
  ASSERT_EQ(listed.count("a terminal"), 1u);
  const CaptureSource& term = listed["a terminal"];
  const std::string info = CommandOutput(env + "xwininfo -id " + std::to_string(term.id));
  // The newline ends the number, so a width of 48 can't match a line that says 484.
  EXPECT_NE(info.find("Width: " + std::to_string(term.width) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: " + std::to_string(term.height) + "\n"), std::string::npos) << info;
  const std::string props = CommandOutput(env + "xprop -id " + std::to_string(term.id) + " WM_CLASS");
  // xprop prints the instance and then the class on one line, so a closing quote followed by the
  // newline picks out the class.
  EXPECT_NE(props.find("\"" + term.app + "\"\n"), std::string::npos) << props;
  EXPECT_EQ(term.app, "XTerm");
  char exe[4096];
  // Run's pid is still xterm's, as exec keeps it, and the listed window shows that the exec is
  // done. readlink adds no terminating zero, hence the string built from its length.
  ssize_t n = readlink(("/proc/" + std::to_string(xterm) + "/exe").c_str(), exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(term.path, std::string(exe, static_cast<size_t>(n)));
}

// Every source's thumbnail is a whole JPEG, 319 or 320 wide with its height in proportion.
TEST(X11Sources, ThumbnailsAreJpegsOf320WideWithinTheirTime) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(x.RunWindowManager()) << "openbox did not take the screen";
  x.Run({WindowFixture(), "640", "480", "white", "Fixture"});
  x.Run({"xterm", "-T", "terminal", "-geometry", "80x24"});
  Conn c(xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
  ASSERT_FALSE(xcb_connection_has_error(c.get()));
  std::vector<CaptureSource> all;
  ListWhenShown(c.get(), {"white", "terminal"}, &all);
  // The display and the two windows.
  ASSERT_EQ(all.size(), 3u);

  // A time no loaded machine runs out of: here every picture must come. That the cut-off
  // leaves the late ones without a picture, and no worse, is the next test's.
  AddThumbnails(c.get(), 0, all, std::chrono::milliseconds(60000));
  testing::TempDir dir;
  for (const CaptureSource& s : all) {
    ASSERT_FALSE(s.thumb.empty()) << s.title;
    // Written anew for each source. The braces on the next line close the stream, so the whole
    // picture is on disk before jpeginfo opens it.
    const std::string file = (dir.path() / "thumb.jpg").string();
    { std::ofstream(file, std::ios::binary) << s.thumb; }
    // "FILE   320 x  180 24bit N JFIF   2582 OK", spaces squeezed.
    const std::string info = CommandOutput("jpeginfo -c " + file + " | tr -s ' '");
    EXPECT_NE(info.find(" OK"), std::string::npos) << s.title << ": " << info;
    // The size comes from the same function the table test below pins down: 1920x1080 gives 320 x
    // 180, and 640x480 gives 320 x 240.
    const ThumbSize want = ThumbnailSize(s.width, s.height);
    EXPECT_NE(info.find(" " + std::to_string(want.width) + " x " + std::to_string(want.height) + " "), std::string::npos)
        << s.title << ": " << info;
  }
  // The white window's picture is white.
  for (const CaptureSource& s : all) {
    if (s.title != "white") continue;
    const std::string file = (dir.path() / "white.jpg").string();
    { std::ofstream(file, std::ios::binary) << s.thumb; }
    // Shrinking to one pixel gives the mean colour, and int() cuts fractions off, so a noticeable
    // dark or tinted part would bring a channel below 255. The fixture draws nothing itself; the
    // white is its window's background.
    EXPECT_EQ(CommandOutput("convert " + file + " -resize 1x1! -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:"),
              "255 255 255");
  }
}

TEST(X11Sources, PicturesLateForTheCutOffAreLeftOut) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  x.Run({WindowFixture(), "640", "480", "white", "Fixture"});
  Conn c(xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
  ASSERT_FALSE(xcb_connection_has_error(c.get()));
  std::vector<CaptureSource> all;
  ListWhenShown(c.get(), {"white"}, &all);
  ASSERT_EQ(all.size(), 2u);
  // With no time at all either outcome is allowed for each source: no picture, or a complete
  // enough one to begin with the JPEG marker ff d8.
  AddThumbnails(c.get(), 0, all, std::chrono::milliseconds(0));
  for (const CaptureSource& s : all) {
    if (s.thumb.empty()) continue;  // none in time: left without one
    EXPECT_EQ(s.thumb.substr(0, 2), std::string("\xff\xd8", 2)) << s.title;
  }
  // The connection still answers what comes after.
  AddThumbnails(c.get(), 0, all, std::chrono::milliseconds(60000));
  // The same list is filled again, so a source the cut-off left bare must have its picture now.
  for (const CaptureSource& s : all) EXPECT_FALSE(s.thumb.empty()) << s.title;
}

TEST(X11Sources, TheThumbnailIs320WideOr319WhereTheProductFallsShort) {
  struct Case {
    int32_t pw, ph;
    ThumbSize want;
  };
  // Small windows are scaled up as well as large ones down: 120x90 gives 320 x 240. Fractions are
  // dropped, not rounded: 89 * 320 / 300 is 94.93 and gives 94, and 77 comes out at 319 because
  // the inexact product lies just under 320. A zero side gives 0 x 0, with no division by it.
  const Case cases[] = {{1920, 1080, {320, 180}}, {120, 90, {320, 240}}, {77, 77, {319, 319}},
                        {300, 89, {320, 94}},     {0, 100, {0, 0}},     {100, 0, {0, 0}}};
  for (const Case& c : cases) {
    ThumbSize got = ThumbnailSize(c.pw, c.ph);
    EXPECT_EQ(got.width, c.want.width) << c.pw << "x" << c.ph;
    EXPECT_EQ(got.height, c.want.height) << c.pw << "x" << c.ph;
  }
}

TEST(X11Sources, WithoutAWindowManagerTheRootsViewableChildren) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // Both windows are the same size at 0,0, and no window manager moves them, so one wholly covers
  // the other; both must still be listed.
  x.Run({WindowFixture(), "200", "150", "bare", "Fixture"});
  x.Run({WindowFixture(), "200", "150", "also bare", "Fixture"});
  Conn c(xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
  ASSERT_FALSE(xcb_connection_has_error(c.get()));
  auto listed = ListWhenShown(c.get(), {"bare", "also bare"});
  ASSERT_EQ(listed.count("bare"), 1u);
  EXPECT_EQ(listed["bare"].width, 200);
  EXPECT_EQ(listed["bare"].height, 150);
  EXPECT_EQ(listed.count("also bare"), 1u);
}

TEST(X11Sources, ABrokenConnectionIsAnError) {
  // No server is expected at this display. The connection object exists all the same, so the
  // deleter has something to release.
  Conn c(xcb_connect(":9999", nullptr), &xcb_disconnect);
  auto listed = ListSources(c.get(), 0, getpid());
  EXPECT_FALSE(listed.ok());
}

}  // namespace
}  // namespace orvy::platform
