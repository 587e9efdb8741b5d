// The shell's notifications through libnotify to a real notification server (Debian's
// dunst), each case on a private session bus under Xvfb that notify_desktop_test.sh sets up:
// what reached the server (dbus-monitor, dunstctl), and a click by dunstctl.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "fake_service/run_tool.h"
#include "platform/notifier.h"
#include "shell_run.h"
#include "uploads_fixture.h"

namespace orvy::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using platform::PageEvent;
using testing::ShellRun;

void RealNotifier(Launch& l) { l.deps.notifier = platform::NewDesktopNotifier; }

// The real notifier, its failures counted once App has heard them.
std::function<void(Launch&)> CountedNotifier(std::atomic<int>& failed) {
  return [&failed](Launch& l) {
    l.deps.notifier = [&failed](platform::Notifier::Callbacks cb) {
      auto heard = cb.failed;
      cb.failed = [heard, &failed](const std::string& text) {
        heard(text);
        ++failed;
      };
      return platform::NewDesktopNotifier(std::move(cb));
    };
  };
}

// Asks `command` until it prints `want` (bounded), and returns what it printed last.
std::string Until(const std::string& command, const std::string& want) {
  std::string out;
  for (int i = 0; i < 400; ++i) {
    out = fake::RunTool(command);
    if (out == want) break;
    std::this_thread::sleep_for(25ms);
  }
  return out;
}

size_t Focused(ShellRun& run) {
  auto calls = run.window()->calls();
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), "focus"));
}

void WaitFocused(ShellRun& run, size_t n) {
  for (int i = 0; i < 400 && Focused(run) < n; ++i) std::this_thread::sleep_for(25ms);
  run.app().WaitForTasks();
}

TEST(NotifyDesktop, DunstShowsTheBodyEscapedAndAClickOpensTheChannel) {
  ShellRun run({}, {}, {}, RealNotifier);
  const std::string body = "<b>x</b> & <a href='http://e'>l</a>";
  ASSERT_EQ(run.Call("Notify", ordered_json::array({"Ann", body, {{"channel_id", "12"}, {"thread_id", "x9"}}})).dump(),
            R"({"result":null})");
  EXPECT_EQ(Until("dunstctl count displayed", "1\n"), "1\n");

  std::string monitor = testing::ReadFile(std::getenv("ORVY_NOTIFY_MONITOR"));
  EXPECT_NE(monitor.find("string \"desktop-entry\""), std::string::npos) << monitor;
  EXPECT_NE(monitor.find("string \"se.quillmoor.orvy\""), std::string::npos) << monitor;
  EXPECT_NE(monitor.find("string \"default\""), std::string::npos) << monitor;
  EXPECT_NE(monitor.find("string \"Orvy\""), std::string::npos) << "the application's name: " << monitor;

  size_t events = run.desktop()->events().size();
  fake::RunTool("dunstctl action 0");
  WaitFocused(run, 1);
  EXPECT_EQ(run.window()->calls(), (std::vector<std::string>{"show", "unminimise", "focus"}));
  auto seen = run.desktop()->events();
  ASSERT_EQ(seen.size(), events + 1);
  EXPECT_EQ(seen.back(), (PageEvent{"push:open", R"({"channel_id":"12","thread_id":""})"}));

  // A channel id that is not all digits: the window only.
  fake::RunTool("dunstctl close-all");
  EXPECT_EQ(Until("dunstctl count displayed", "0\n"), "0\n");
  run.Call("Notify", ordered_json::array({"Bo", "hi", {{"channel_id", "1a"}}}));
  EXPECT_EQ(Until("dunstctl count displayed", "1\n"), "1\n");
  fake::RunTool("dunstctl action 0");
  WaitFocused(run, 2);
  EXPECT_EQ(Focused(run), 2u);
  EXPECT_EQ(run.desktop()->events().size(), events + 1);

  fake::RunTool("dunstctl close-all");
  std::string history = fake::RunTool("dunstctl history");
  EXPECT_NE(history.find("&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=&apos;http://e&apos;&gt;l&lt;/a&gt;"), std::string::npos)
      << history;
  EXPECT_EQ(history.find("<b>x</b>"), std::string::npos) << history;
  EXPECT_EQ(run.Quit(), 0);
}

TEST(NotifyDesktop, WithoutAServerTwoPostsLogOneLine) {
  std::atomic<int> failed{0};
  ShellRun run({}, {}, {}, CountedNotifier(failed));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) run.Call("Notify", ordered_json::array({"t", "b", {{"channel_id", "1"}}}));
  for (int i = 0; i < 800 && failed.load() < 2; ++i) std::this_thread::sleep_for(25ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(failed.load(), 2) << log;
  size_t first = log.find("notifications: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("notifications: ", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("org.freedesktop.Notifications", first), std::string::npos) << log;
  EXPECT_EQ(run.Quit(), 0);
}

// No server at the first post, one at the next: the body is still escaped and the click is
// still offered (the capabilities are asked again, and unknown ones are the safe ones).
TEST(NotifyDesktop, AServerThatComesLaterGetsTheBodyEscapedAndTheClick) {
  std::atomic<int> failed{0};
  ShellRun run({}, {}, {}, CountedNotifier(failed));
  run.Call("Notify", ordered_json::array({"t", "before", {{"channel_id", "1"}}}));
  for (int i = 0; i < 800 && failed.load() < 1; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(failed.load(), 1);
  std::string started = fake::RunTool(std::getenv("ORVY_NOTIFY_START"));
  ASSERT_EQ(started, "") << started;

  const std::string body = "<a href='http://e'>l</a> & <b>x</b>";
  run.Call("Notify", ordered_json::array({"Ann", body, {{"channel_id", "12"}}}));
  EXPECT_EQ(Until("dunstctl count displayed", "1\n"), "1\n");
  std::string monitor = testing::ReadFile(std::getenv("ORVY_NOTIFY_MONITOR"));
  EXPECT_NE(monitor.find("string \"default\""), std::string::npos) << "the click is offered: " << monitor;
  EXPECT_EQ(monitor.find("<a href"), std::string::npos) << monitor;
  EXPECT_NE(monitor.find("&lt;a href=&apos;http://e&apos;&gt;l&lt;/a&gt; &amp; &lt;b&gt;x&lt;/b&gt;"), std::string::npos)
      << monitor;
  fake::RunTool("dunstctl action 0");
  WaitFocused(run, 1);
  EXPECT_EQ(Focused(run), 1u);
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
}  // namespace orvy::shell
