// The game finder on an Xvfb and openbox of the test's own, with copies of a small window
// program placed where games live: a Steam library, elsewhere with a desktop entry, inside a
// compatibility runtime. The icon is read back by ImageMagick, the idle time by xprintidle.
#include "platform/game_finder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <xcb/xcb.h>

#include "common/command_output.h"
#include "core/temp_dir.h"
#include "platform/capture/xvfb.h"
#include "platform/game_icon.h"
#include "platform/game_paths.h"
#include "platform/input_idle.h"

namespace orvy::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orvy::testing::CommandOutput;

std::string Fixture() { return std::string(ORVY_BINARY_DIR) + "/tests/platform/game_window_fixture"; }

// ---- The path rules and the icon pick, without X.

TEST(GamePaths, WhatAProcessIsKnownBy) {
  using namespace std::string_literals;
  const std::string proton = "/h/.steam/steamapps/common/Proton 8.0/files/bin/wine64-preloader";
  struct Case {
    std::string exe, cmdline, path;
  } cases[] = {
      {"/h/.steam/steamapps/common/FakeGame/fakegame", "fakegame\0"s, "/h/.steam/steamapps/common/FakeGame/fakegame"},
      {"/usr/bin/gedit", "gedit\0x\0"s, "/usr/bin/gedit"},
      {proton, proton + "\0Z:\\h\\.steam\\steamapps\\common\\WineGame\\game.exe\0-dx11\0"s,
       "/h/.steam/steamapps/common/WineGame/game.exe"},
      // The runtime's own programs and other drives are passed over.
      {proton, proton + "\0"s + proton + "\0C:\\windows\\system32\\steam.exe\0z:/h/SteamApps/Common/Other/o.exe\0"s,
       "/h/SteamApps/Common/Other/o.exe"},
      {proton, proton + "\0Z:\\h\\notes.txt\0"s, ""},
      {proton, "", ""},
      {"/s/steamapps/common/SteamLinuxRuntime_sniper/pressure-vessel/bin/pv-adverb",
       "pv-adverb\0/s/steamapps/common/Deep/deep.x86_64\0"s, "/s/steamapps/common/Deep/deep.x86_64"},
      {"/s/steamapps/common/Steamworks Shared/x", "x\0"s, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GamePathOf(c.exe, c.cmdline), c.path) << c.exe << " " << c.cmdline;
  EXPECT_TRUE(InSteamLibrary("/MNT/SteamApps/Common/GAME/x"));
  EXPECT_FALSE(InSteamLibrary("/mnt/steamapps/commons/x"));
  EXPECT_EQ(SteamFolder("/a/steamapps/common/Fake Game/bin/x"), "Fake Game");
  EXPECT_EQ(SteamFolder("/a/b"), "");
  EXPECT_TRUE(GameCategory("Game;"));
  EXPECT_TRUE(GameCategory("Utility;ArcadeGame"));
  EXPECT_FALSE(GameCategory("Games;Utility;"));
  EXPECT_EQ(BareName("/a/b/game.x86_64"), "game");
  EXPECT_EQ(BareName("/a/.hidden"), ".hidden");
}

TEST(GameIcon, PicksTheSmallestOfAtLeastTheSizeAndSurvivesShortValues) {
  auto icon = [](uint32_t w, uint32_t h, uint32_t px) {
    std::vector<uint32_t> v = {w, h};
    v.insert(v.end(), size_t{w} * h, px);
    return v;
  };
  auto cat = [](std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint32_t> items;
    uint32_t width;
  } cases[] = {
      {"16, 64, 48", cat({icon(16, 16, 1), icon(64, 64, 2), icon(48, 48, 3)}), 48},
      {"all small: the largest", cat({icon(16, 16, 1), icon(24, 24, 2)}), 24},
      {"short last entry ends the list", cat({icon(16, 16, 1), {128, 128, 5, 5}}), 16},
      {"short only", {48, 48, 1, 2, 3}, 0},
      {"zero size", {0, 0, 48, 48}, 0},
      {"sizes only", {32}, 0},
      {"huge sizes", {0xffffffffu, 0xffffffffu, 1}, 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    ArgbIcon picked = PickIcon(c.items, 32);
    EXPECT_EQ(picked.width, c.width) << c.what;
    EXPECT_EQ(picked.pixels.size(), size_t{picked.width} * picked.height) << c.what;
    EXPECT_EQ(IconPng(picked, 32).empty(), c.width == 0) << c.what;
  }
}

// ---- On a display.

class GameFinderX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", x_.display().c_str(), 1);
    // openbox names itself on the root window once it runs. Under load it may find the
    // fresh server not yet taking clients and give up: then it is started again.
    const std::string log = (dir_.path() / "openbox.log").string();
    pid_t openbox = -1;
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (openbox < 0 || waitpid(openbox, &status, WNOHANG) == openbox) {
        openbox = x_.Run({"sh", "-c", "exec openbox --sm-disable >>" + log + " 2>&1"});
      }
      std::string check = CommandOutput("timeout 10 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", &status);
      if (check.find("window id #") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "openbox did not come up";
  }

  // A copy of the window program at `rel` under the temporary folder.
  std::string Place(const std::string& rel) {
    fs::path to = dir_.path() / rel;
    fs::create_directories(to.parent_path());
    fs::copy_file(Fixture(), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
    return to.string();
  }
  // Runs it with the fixture's settings; answers its window once mapped.
  std::string Launch(std::vector<std::string> argv, const std::string& cls, const std::string& skip = "",
                     const std::string& icon = "") {
    setenv("FIXTURE_CLASS", cls.c_str(), 1);
    setenv("FIXTURE_SKIP", skip.c_str(), 1);
    setenv("FIXTURE_ICON", icon.c_str(), 1);
    std::string program = argv.at(0);
    pid_t pid = x_.Run(std::move(argv));
    int status = 0;
    std::string id = CommandOutput("timeout 20 xdotool search --sync --pid " + std::to_string(pid) + " 2>/dev/null | head -1",
                                   &status);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    EXPECT_FALSE(id.empty()) << "no window of " << cls << " (" << program << ", pid " << pid
                             << ", exited: " << (waitpid(pid, &status, WNOHANG) == pid ? status : -1) << ")";
    // A window mapped while openbox was still starting up may be passed over: mapped
    // again until openbox lists it among its clients.
    if (!id.empty()) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(id));
      bool listed = false;
      for (int i = 0; i < 40 && !listed; ++i) {
        std::string clients = CommandOutput("timeout 10 xprop -root _NET_CLIENT_LIST", &status);
        listed = clients.find(std::string(hex) + ",") != std::string::npos ||
                 clients.find(std::string(hex) + "\n") != std::string::npos;
        if (listed) break;
        if (i % 10 == 9) CommandOutput("timeout 10 xdotool windowunmap " + id + "; timeout 10 xdotool windowmap " + id, &status);
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(listed) << "openbox does not manage " << cls << ":\n"
                          << CommandOutput("cat " + (dir_.path() / "openbox.log").string() +
                                               "; ps -o pid,stat,wchan:30,cmd -C openbox; xprop -root "
                                               "_NET_CLIENT_LIST _NET_SUPPORTING_WM_CHECK; xwininfo -id " +
                                               id + " | grep -i map",
                                           &status);
    }
    return id;
  }
  // xdotool gives up by itself after 15 s when the window never comes in front; the bound is
  // for a stalled one.
  void Activate(const std::string& window) { CommandOutput("timeout 30 xdotool windowactivate --sync " + window); }
  // RunningGame until it answers `want` (up to 20 s); the last answer.
  std::string Until(GameFinder& f, const std::string& previous, const std::string& want) {
    std::string got;
    for (int i = 0; i < 200; ++i) {
      got = f.RunningGame(previous);
      if (got == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }

  orvy::testing::Xvfb x_;
  orvy::testing::TempDir dir_;
};

TEST_F(GameFinderX, TheFrontGameWinsAndTheReportedOneStays) {
  auto finder = NewX11GameFinder(nullptr);
  std::string game = Place("lib/steamapps/common/FakeGame/fakegame");
  std::string other = Place("elsewhere/fakegame");
  std::string second = Place("lib/SteamApps/common/SecondGame/second");
  EXPECT_EQ(finder->RunningGame(""), "");
  Launch({game}, "FakeGame");
  ASSERT_EQ(Until(*finder, "", game), game);
  // A program that is no game in front: the game reported stays.
  std::string other_window = Launch({other}, "Other");
  Activate(other_window);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(finder->RunningGame(game), game);
  // A second game, then in front: it wins.
  std::string second_window = Launch({second}, "SecondGame");
  Activate(other_window);
  EXPECT_EQ(finder->RunningGame(game), game);
  Activate(second_window);
  EXPECT_EQ(Until(*finder, game, second), second);
}

TEST_F(GameFinderX, ADesktopEntryInTheGameCategoryMakesAGame) {
  fs::path data = dir_.path() / "data";
  fs::create_directories(data / "applications");
  std::string other = Place("elsewhere/fakegame");
  std::ofstream(data / "applications" / "orvy-test-fakegame.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Game Deluxe\nExec=" << other
      << " --windowed\nIcon=orvy-test-no-such-icon\nCategories=Game;\n";
  // Before the finder reads any desktop entry.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto finder = NewX11GameFinder(nullptr);
  Launch({other}, "Whatever");
  ASSERT_EQ(Until(*finder, "", other), other);
  GameLook look = finder->DescribeGame(other, 32);
  EXPECT_EQ(look.name, "Fake Game Deluxe");
  // No theme icon through the main thread here: the window's own.
  EXPECT_FALSE(look.png.empty());
}

TEST_F(GameFinderX, ASkipTaskbarWindowIsNone) {
  auto finder = NewX11GameFinder(nullptr);
  std::string game = Place("lib/steamapps/common/FakeGame/fakegame");
  Launch({game}, "FakeGame", "1");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(finder->RunningGame(""), "");
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(GameFinderX, AProtonRuntimeRunsTheGameItsArgumentNames) {
  auto finder = NewX11GameFinder(nullptr);
  std::string loader = Place("lib/steamapps/common/Proton 8.0/files/bin/wine64-preloader");
  std::string exe = (dir_.path() / "lib/steamapps/common/WineGame/game.exe").string();
  std::string windows = "Z:" + exe;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  // The runtime alone is no game.
  Launch({loader, "C:\\windows\\system32\\services.exe"}, "services.exe");
  EXPECT_EQ(finder->RunningGame(""), "");
  Launch({loader, windows, "-dx11"}, "game.exe");
  EXPECT_EQ(Until(*finder, "", exe), exe);
  EXPECT_EQ(finder->DescribeGame(exe, 32).name, "WineGame");
}

TEST_F(GameFinderX, TheIconIsA32PixelPngOfTheWindowsIcon) {
  auto finder = NewX11GameFinder(nullptr);
  std::string game = Place("lib/steamapps/common/FakeGame/fakegame");
  Launch({game}, "FakeGame");
  ASSERT_EQ(Until(*finder, "", game), game);
  GameLook look = finder->DescribeGame(game, 32);
  EXPECT_EQ(look.name, "FakeGame");
  fs::path png = dir_.path() / "icon.png";
  std::ofstream(png, std::ios::binary) << look.png;
  EXPECT_EQ(CommandOutput("identify -format '%m %wx%h' " + png.string()), "PNG 32x32");
  auto pixel = [&](int x, int y) {
    return CommandOutput("convert " + png.string() + " -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                         " -alpha off -depth 8 txt:- | tail -1");
  };
  EXPECT_NE(pixel(0, 16).find("#FF0000"), std::string::npos) << pixel(0, 16);
  EXPECT_NE(pixel(31, 16).find("#0000FF"), std::string::npos) << pixel(31, 16);

  // A path never seen: its file name, no icon.
  look = finder->DescribeGame("/nowhere/Some Game.bin", 32);
  EXPECT_EQ(look.name, "Some Game");
  EXPECT_TRUE(look.png.empty());
}

// Without a window manager, which would put its own icon on a window whose icon is broken:
// the client list is the test's.
TEST(GameFinderBareX, AnIconShorterThanItsSizesSayIsNoIcon) {
  orvy::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  orvy::testing::TempDir dir;
  fs::path broken = dir.path() / "steamapps/common/Broken/broken";
  fs::create_directories(broken.parent_path());
  fs::copy_file(Fixture(), broken);
  setenv("FIXTURE_CLASS", "Broken", 1);
  setenv("FIXTURE_ICON", "short", 1);
  pid_t pid = x.Run({broken.string()});
  std::string id = CommandOutput("timeout 20 xdotool search --sync --pid " + std::to_string(pid) + " | head -1");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = static_cast<xcb_window_t>(std::stoul(id));
  const char* name = "_NET_CLIENT_LIST";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32, 1, &w);
  free(atom);
  xcb_flush(c);
  auto finder = NewX11GameFinder(nullptr);
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = finder->RunningGame("");
    if (got.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(got, broken.string());
  GameLook look = finder->DescribeGame(broken.string(), 32);
  EXPECT_EQ(look.name, "Broken");
  EXPECT_TRUE(look.png.empty());
  xcb_disconnect(c);
}

TEST_F(GameFinderX, TheIdleTimeAgreesWithXprintidleAndInputResetsIt) {
  // openbox's start may count as input: until a second has passed without any.
  for (int i = 0; i < 100 && SinceInputX11() < 1.0; ++i) std::this_thread::sleep_for(100ms);
  // Nobody touches this display: xprintidle's reading lies between ours before and after
  // (and the two within a second on a machine that is not starved).
  double before = SinceInputX11();
  double theirs = std::stod(CommandOutput("xprintidle")) / 1000.0;
  double after = SinceInputX11();
  EXPECT_GE(before, 1.0);
  EXPECT_GE(theirs, before - 0.01);
  EXPECT_LE(theirs, after + 0.01);
  EXPECT_NEAR(theirs, before, std::max(1.0, after - before));
  EXPECT_GE(SinceInput(), after);
  // Input: the idle time starts again, at most the time since the pointer moved.
  auto moved = std::chrono::steady_clock::now();
  CommandOutput("xdotool mousemove 100 100 && xdotool mousemove 200 200");
  double idle = SinceInputX11();
  double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count();
  EXPECT_LE(idle, since + 0.01);
  EXPECT_LT(idle, before);
}

TEST(InputIdle, NoDisplayIsInUse) {
  setenv("DISPLAY", ":65000", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  EXPECT_EQ(SinceInputX11(), -1);
  EXPECT_EQ(SinceInput(), 0);
}

}  // namespace
}  // namespace orvy::platform
