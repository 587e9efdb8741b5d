// The global keys on a real X server: xdotool types and clicks with no window mapped at
// all, and the X11 listener hears it through XInput 2. Runs under the display in DISPLAY
// (the CTest command starts `xvfb-run -a` when there is none).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "key_rig.h"
#include "platform/x11_input.h"

// Last: Xlib defines words our headers use (Status).
#include <X11/Xlib.h>

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using testing::Entry;

// Runs xdotool with these arguments and waits for it; its exit status.
int Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t Threads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// What a subscriber heard, waited for across threads.
class Heard {
 public:
  void Add(const std::string& name, bool down) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(name + (down ? " down" : " up"));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// An X server resets when its last client leaves, and refuses connections meanwhile: one
// connection held for the whole run keeps the listener's and xdotool's from meeting a reset.
class HoldTheServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("DISPLAY")) dpy_ = XOpenDisplay(nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

 private:
  Display* dpy_ = nullptr;
};
const auto* const kHold = ::testing::AddGlobalTestEnvironment(new HoldTheServer);

class X11Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run through CTest, which starts one";
    // Not a Wayland session, whatever the machine's own environment says.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }
};

TEST_F(X11Keys, RecordsAChordTypedAnywhere) {
  testing::KeyRig rig(platform::NewX11InputTap());
  auto f = std::async(std::launch::async, [&rig] { return rig.audio->RecordPTTKey(); });
  while (rig.hub->subscriptions() < 1) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Xdotool({"keydown", "Control_L", "keydown", "space", "keyup", "space", "keydown", "m", "keyup", "m",
                     "keyup", "Control_L"}),
            0);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  Result<std::string> chord = f.get();
  ASSERT_TRUE(chord.ok()) << chord.error().text();
  EXPECT_EQ(*chord, "Left Control + Space");
  EXPECT_FALSE(rig.hub->running());
}

TEST_F(X11Keys, PushToTalkOpensTheGateWhileTheKeyIsDown) {
  testing::KeyRig rig(platform::NewX11InputTap());
  rig.Call();
  rig.Settings([](VoiceSettings& s) {
    s.mode = "ptt";
    s.ptt_key = "Left Control";
  });
  ASSERT_TRUE(rig.hub->running());
  ASSERT_EQ(Xdotool({"keydown", "Control_L"}), 0);
  ASSERT_TRUE(rig.journal.AwaitCount("emit voice:ptt", 1));
  EXPECT_TRUE(rig.GateOpen());
  ASSERT_EQ(Xdotool({"keyup", "Control_L"}), 0);
  ASSERT_TRUE(rig.journal.AwaitCount("emit voice:ptt", 2));
  EXPECT_FALSE(rig.GateOpen());
  EXPECT_EQ(rig.journal.Starting("emit voice:ptt"),
            (std::vector<Entry>{{"emit voice:ptt", Json{{"held", true}}}, {"emit voice:ptt", Json{{"held", false}}}}));
}

TEST_F(X11Keys, ExtraMouseButtonsAndNothingElse) {
  auto hub = InputHub::Make(platform::NewX11InputTap());
  Heard heard;
  auto stop = hub->subscribe([&](const std::string& name, bool down) { heard.Add(name, down); });
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  // The left and right buttons and the wheel are never reported.
  ASSERT_EQ(Xdotool({"click", "1", "click", "3", "click", "4", "click", "5", "click", "2", "click", "8"}), 0);
  EXPECT_EQ(heard.Await(4), (std::vector<std::string>{"Mouse 3 down", "Mouse 3 up", "Mouse 4 down", "Mouse 4 up"}));
  (*stop)();
}

TEST_F(X11Keys, AKeyHeldDownIsReportedOnce) {
  auto hub = InputHub::Make(platform::NewX11InputTap());
  Heard heard;
  auto stop = hub->subscribe([&](const std::string& name, bool down) { heard.Add(name, down); });
  ASSERT_TRUE(stop.ok());
  ASSERT_EQ(Xdotool({"keydown", "F5", "keydown", "F5", "keyup", "F5", "keyup", "F5", "key", "F6"}), 0);
  EXPECT_EQ(heard.Await(4), (std::vector<std::string>{"F5 down", "F5 up", "F6 down", "F6 up"}));
  (*stop)();
}

TEST_F(X11Keys, TheListenerThreadLivesOnlyWhileSubscribed) {
  auto hub = InputHub::Make(platform::NewX11InputTap());
  size_t before = Threads();
  auto a = hub->subscribe([](const std::string&, bool) {});
  auto b = hub->subscribe([](const std::string&, bool) {});
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(Threads(), before + 1);
  (*a)();
  EXPECT_EQ(Threads(), before + 1);
  (*b)();
  EXPECT_EQ(Threads(), before);
  EXPECT_FALSE(hub->running());
}

TEST(X11KeysNoDisplay, StartGivesTwo) {
  struct Case {
    const char* what;
    const char* display;
    const char* wayland;
  } cases[] = {
      {"no display", nullptr, nullptr},
      {"a display nobody serves", ":4711", nullptr},
      {"a Wayland session", std::getenv("DISPLAY"), "wayland-0"},
  };
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (const Case& c : cases) {
    if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    if (c.wayland) setenv("WAYLAND_DISPLAY", c.wayland, 1);
    auto tap = platform::NewX11InputTap();
    EXPECT_EQ(tap->start([](int, bool) {}), InputTap::kFailed) << c.what;
    tap->stop();
    auto hub = InputHub::Make(platform::NewX11InputTap());
    auto r = hub->subscribe([](const std::string&, bool) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "could not listen for the push-to-talk key");
    unsetenv("WAYLAND_DISPLAY");
  }
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace orvy::media
