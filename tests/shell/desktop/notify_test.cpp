// The page's notifications on a fake notifier: which channel a notification may open, what a
// click does, and the failure log that names each new failure once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/notifications.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using platform::PageEvent;
using testing::ShellRun;

// Waits (bounded) until the window was asked to focus `n` times in all.
std::vector<std::string> CallsAfterFocus(ShellRun& run, size_t n) {
  // Waits up to 2000 * 5 ms, about ten seconds. On running out it returns the calls as they are,
  // so the caller's comparison fails and shows them.
  for (int i = 0; i < 2000; ++i) {
    auto calls = run.window()->calls();
    // The calls are never cleared, so the count runs over the whole test: the second click must
    // wait for 2, the third for 3.
    if (static_cast<size_t>(std::count(calls.begin(), calls.end(), "focus")) >= n) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return run.window()->calls();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Ids must be digits throughout. A bad channel drops both ids, while a bad thread drops only
// itself: "12" with "x9" still opens channel 12, but "1a" with "34" opens nothing.
TEST(Notify, ToldOf) {
  struct Case {
    std::string channel, thread, want_channel, want_thread;
  } const cases[] = {
      {"12", "", "12", ""},    {"12", "x9", "12", ""}, {"12", "34", "12", "34"}, {"1a", "34", "", ""},
      {"", "34", "", ""},      {"12 ", "", "", ""},   {"-1", "", "", ""},       {"12", "3 4", "12", ""},
  };
  for (const Case& c : cases) {
    auto [channel, thread] = ToldOf(c.channel, c.thread);
    EXPECT_EQ(channel, c.want_channel) << c.channel << "/" << c.thread;
    EXPECT_EQ(thread, c.want_thread) << c.channel << "/" << c.thread;
  }
}

// The cases are posted in order, so a case's index is also its index in Posts and the number
// passed to Click.
TEST(Notify, PostsAndAClickOpensTheChannel) {
  ShellRun run({});
  struct Case {
    ordered_json data;
    std::string channel, thread;
  } const cases[] = {
      {{{"channel_id", "12"}, {"thread_id", "x9"}}, "12", ""},
      {{{"channel_id", "1a"}, {"thread_id", "34"}}, "", ""},
      {{{"channel_id", "12"}, {"thread_id", "34"}, {"other", 1}}, "12", "34"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run.Call("Notify", ordered_json::array({"Ann", "hi <b>", c.data})).dump(), R"({"result":null})");
  }
  // Data may be null but not a plain string. This call must post nothing, which the count of posts
  // below confirms.
  EXPECT_EQ(run.Call("Notify", ordered_json::array({"Ann", "hi", "12"}))["error"]["message"],
            "Notify: argument 3 (data) must be an object");
  auto posts = run.notices().Posts();
  ASSERT_EQ(posts.size(), std::size(cases));
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].title, "Ann");
    EXPECT_EQ(posts[i].body, "hi <b>");
    EXPECT_EQ(posts[i].channel, cases[i].channel) << i;
    EXPECT_EQ(posts[i].thread, cases[i].thread) << i;
  }

  // Counted before the click, so that events from start-up do not matter.
  size_t events = run.desktop()->events().size();
  run.notices().Click(0);
  EXPECT_EQ(CallsAfterFocus(run, 1), (std::vector<std::string>{"show", "unminimise", "focus"}));
  // The focus can be seen before the page's event has been sent, so the tasks are waited for
  // before the events are read.
  run.app().WaitForTasks();
  auto seen = run.desktop()->events();
  ASSERT_EQ(seen.size(), events + 1);
  EXPECT_EQ(seen.back(), (PageEvent{"push:open", R"({"channel_id":"12","thread_id":""})"}));

  run.notices().Click(1);  // no channel: the window only
  CallsAfterFocus(run, 2);
  run.app().WaitForTasks();
  // Still one more than at the start: the second click brought the window up but sent the page
  // nothing.
  EXPECT_EQ(run.desktop()->events().size(), events + 1);
  run.notices().Click(2);
  CallsAfterFocus(run, 3);
  run.app().WaitForTasks();
  EXPECT_EQ(run.desktop()->events().back(), (PageEvent{"push:open", R"({"channel_id":"12","thread_id":"34"})"}));
  EXPECT_EQ(run.Quit(), 0);
}

// The notifier (the session bus, the notification server) starts with the first
// notification, not while the window opens; its failures are logged from then on.
TEST(Notify, EachNewFailureIsLoggedOnce) {
  ShellRun run({});
  {
    // The callbacks are shared with the notifier, so they are read under its lock.
    std::lock_guard lock(run.notices().mu);
    EXPECT_FALSE(run.notices().callbacks.failed) << "the notifier was made before the first notification";
  }
  // This post makes the notifier, and with it the failure callback that Fail needs below.
  EXPECT_EQ(run.Call("Notify", ordered_json::array({"t", "b", {{"channel_id", "1"}}})).dump(), R"({"result":null})");
  ::testing::internal::CaptureStderr();
  // A failure is skipped only when it equals the one just before it, so these five log A, B, A: a
  // failure that comes back after another counts as new.
  for (const char* text : {"A", "A", "B", "B", "A"}) run.notices().Fail(text);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "notifications: A\n"), 2u) << log;
  EXPECT_EQ(Count(log, "notifications: B\n"), 1u) << log;
  // Compares the first B with the last A, so the second A line must have come after B.
  EXPECT_LT(log.find("notifications: B"), log.rfind("notifications: A")) << log;
  EXPECT_EQ(run.Quit(), 0);
}

TEST(Notify, WithoutNotificationsTwoPostsLogOneLine) {
  auto shared = std::make_shared<platform::FakeNotifier::Shared>();
  // With this answer the notifier does not start: the shell logs the missing session bus and no
  // post arrives. The state is shared so that the test can still read it after App has made the
  // notifier.
  shared->start_answer = 0;
  ShellRun run({}, {}, {}, [shared](Launch& l) { l.deps.notifier = platform::FakeNotifier::Factory(shared); });
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    // The page gets a plain success even though nothing can be shown; the failure goes to the log
    // alone.
    EXPECT_EQ(run.Call("Notify", ordered_json::array({"t", "b", {{"channel_id", "1"}}})).dump(), R"({"result":null})");
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "notifications: there is no desktop session bus for Orvy's notifications\n"), 1u) << log;
  EXPECT_TRUE(shared->Posts().empty());
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
}  // namespace orvy::shell
