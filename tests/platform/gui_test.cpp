// The real desktop under a display: the self-check page runs in WebKit and reports what it
// saw; xdotool plays the user where a test needs one. Each test is a process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "gui_helpers.h"
#include "test_service.h"

namespace orvy::platform {
namespace {

using nlohmann::ordered_json;
using testing::SelfCheckOptions;
using testing::TestService;

// The page's report is the signal to end: on_report stores it and quits, Run returns, and only
// then are the values checked, on the test's own thread.
TEST(Gui, PageSelfCheck) {
  TestService service;
  AppOptions o = SelfCheckOptions(&service);
  // Guards opened and report, which the callbacks fill. These locals are declared before the
  // desktop, so they are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  o.open_external = [&](const std::string& url) {
    std::lock_guard lock(mu);
    opened.push_back(url);
    cv.notify_all();
  };
  ordered_json report;
  auto made = CreateDesktop(nullptr, o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  Desktop* d = made->get();
  service.desktop = d;
  service.on_report = [&](const ordered_json& r) {
    std::unique_lock lock(mu);
    report = r;
    // The outside link may be opened after the report comes in, so quitting waits for it. After 30
    // seconds it quits regardless, and the last check on opened fails instead of the test hanging.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return !opened.empty(); });
    d->Quit();
  };
  WindowOptions wo;
  wo.title = Unique("Orvy self-check");
  wo.width = 800;
  wo.height = 600;
  d->CreateWindow(wo);
  // Declared after the desktop, so its thread is joined before the desktop it may quit is
  // destroyed.
  Watchdog watchdog(d);
  ASSERT_TRUE(d->Run().ok());
  // Run also returns normally when the watchdog quits the desktop; only this check tells a timeout
  // from a real report.
  ASSERT_FALSE(watchdog.fired()) << "the page never reported";

  std::lock_guard lock(mu);
  ASSERT_FALSE(report.contains("failed")) << report.dump();
  EXPECT_EQ(report["bridge"], true);
  // Comparing the dumped text also checks key order: z must stay before a, which a sorting JSON
  // type would swap.
  EXPECT_EQ(report["echo"].dump(), R"(["x",{"z":1,"a":2},[3]])");
  EXPECT_EQ(report["fail"].dump(),
            R"({"message":"send: you are sending too fast","cause":{"code":"rate_limited",)"
            R"("message":"you are sending too fast","retry_after_ms":2500},"isError":true})");
  EXPECT_EQ(report["barrier"].dump(), "[true,true,true]");
  ASSERT_EQ(report["events"].size(), 50u);
  // Number and position must agree from 0 to 49, so a lost, doubled or reordered event fails; only
  // event 49 carries last as true.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(report["events"][i].dump(), ordered_json({{"i", i}, {"last", i == 49}}).dump());
  }
  // The page reads no header beyond the safe ones; that the fetch succeeds at all shows that
  // our origin was allowed.
  EXPECT_EQ(report["hello"]["status"], 200);
  EXPECT_EQ(report["hello"]["text"], "hello from the embedded files\n");
  EXPECT_EQ(report["echoBody"]["status"], 200);
  EXPECT_EQ(report["echoBody"]["text"], "POST chunk \u00e9\u00e9");
  EXPECT_EQ(report["late"]["text"], "late");
  EXPECT_EQ(report["missing"]["status"], 404);
  EXPECT_EQ(report["frame"]["bridge"], "undefined");
  EXPECT_EQ(report["stillHere"], "orvyapp://localhost/");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/outside"}));
}

// The window the way the shell uses it: closing hides it, a termination signal quits once.
TEST(Gui, CloseHidesAndSigtermQuitsOnce) {
  // The process id keeps this claim apart from other runs, since a forwarded claim would make this
  // process a mere second launch.
  std::string id = "se.quillmoor.orvy.test.p" + std::to_string(getpid());
  char* argv[] = {const_cast<char*>("gui_test"), nullptr};
  InstanceClaim claim = ClaimInstance(id, 1, argv);
  ASSERT_FALSE(claim.forwarded);

  TestService service;
  AppOptions o = SelfCheckOptions(&service);
  std::atomic<int> quits{0}, shutdowns{0};
  std::atomic<bool> quitting{false};
  // Sets quitting before agreeing, because the closing handler below refuses to close the window
  // until it is set.
  o.on_quit = [&] {
    ++quits;
    quitting = true;
    return true;
  };
  o.on_shutdown = [&] { ++shutdowns; };
  std::filesystem::path storage = std::filesystem::temp_directory_path() / ("orvy-storage-" + std::to_string(getpid()));
  o.storage_dir = storage.string();
  // What the window's handlers use outlives the desktop that calls them.
  std::mutex mu;
  std::vector<std::string> seen;
  auto made = CreateDesktop(claim.instance, o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  Desktop* d = made->get();
  service.desktop = d;
  WindowOptions wo;
  wo.title = Unique("Orvy close");
  Window* w = d->CreateWindow(wo);
  w->On(WindowEvent::show, [&] {
    std::lock_guard lock(mu);
    seen.push_back("show");
  });
  w->On(WindowEvent::hide, [&] {
    std::lock_guard lock(mu);
    seen.push_back("hide");
  });
  // Returning false keeps the window alive, merely hidden, so Show can bring it back.
  w->OnClosing([&] {
    if (quitting) return true;
    w->Hide();
    return false;
  });
  // The checks here are EXPECT, not ASSERT, so a failure still reaches the signals that end Run.
  // Close runs the closing handler while quitting is false, hence the window must be hidden but
  // reusable.
  service.on_report = [&](const ordered_json&) {
    EXPECT_FALSE(AwaitWindow(wo.title).empty()) << "xdotool does not find the window";
    w->Close();
    EXPECT_FALSE(w->Visible());
    EXPECT_TRUE(FindWindow(wo.title, true).empty());
    w->Show();
    EXPECT_TRUE(w->Visible());
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGTERM);
  };
  Watchdog watchdog(d);
  ASSERT_TRUE(d->Run().ok());
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(shutdowns.load(), 1);
  std::lock_guard lock(mu);
  // Neither the window's first appearance nor the final quit may add an entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"hide", "show"}));
  EXPECT_TRUE(std::filesystem::is_directory(storage)) << "the page's storage was not kept";
  std::filesystem::remove_all(storage);
}

}  // namespace
}  // namespace orvy::platform
