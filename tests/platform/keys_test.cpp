// The tests where xdotool types: they run alone (the keys go to the focused window).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "gui_helpers.h"
#include "test_service.h"

namespace orvy::platform {
namespace {

using nlohmann::ordered_json;
using testing::SelfCheckOptions;
using testing::TestService;

TEST(GuiKeys, FocusIsReportedAndCtrlQQuits) {
  TestService service;
  AppOptions o = SelfCheckOptions(&service);
  // The report handler runs on a worker while the quit hooks may be called from another thread, so
  // the counts are atomic.
  std::atomic<int> quits{0}, shutdowns{0};
  o.on_quit = [&] {
    ++quits;
    return true;
  };
  o.on_shutdown = [&] { ++shutdowns; };
  // What the handlers use outlives the desktop that calls them.
  std::atomic<int> focused{0};
  WindowOptions wo;
  wo.title = Unique("Orvy keys");
  auto made = CreateDesktop(nullptr, o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  Desktop* d = made->get();
  service.desktop = d;
  Window* w = d->CreateWindow(wo);
  w->On(WindowEvent::focus, [&] { ++focused; });
  // The handler may block on xdotool because it runs on a worker, which leaves the main loop free
  // to handle the focus change and the key.
  service.on_report = [&](const ordered_json&) {
    std::string window = AwaitWindow(wo.title);
    // A failed assertion here leaves only the handler: no key is sent, and the test itself goes on
    // in Run.
    ASSERT_FALSE(window.empty());
    Shell("xdotool windowfocus --sync " + window + " key ctrl+q");
  };
  Watchdog watchdog(d);
  ASSERT_TRUE(d->Run().ok());
  EXPECT_FALSE(watchdog.fired()) << "Ctrl+Q did not quit";
  // Focus may arrive more than once, on showing and again from xdotool, so only a lower bound
  // holds.
  EXPECT_GE(focused.load(), 1);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(shutdowns.load(), 1);
}

TEST(GuiKeys, HiddenWindowRunsThePageAndTheSaveDialogAnswers) {
  TestService service;
  AppOptions o = SelfCheckOptions(&service);
  // What the page's report uses outlives the desktop whose worker runs it.
  WindowOptions wo;
  wo.title = Unique("Orvy hidden");
  wo.start = WindowOptions::Start::hidden;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvy-save-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::atomic<bool> reported{false};
  // The placeholder "-" matches neither the expected path nor the empty answer, so a dialog that
  // never ran fails the checks below.
  Result<std::string> saved = std::string("-"), cancelled = std::string("-");
  auto made = CreateDesktop(nullptr, o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  Desktop* d = made->get();
  service.desktop = d;
  Window* w = d->CreateWindow(wo);
  service.on_report = [&](const ordered_json&) {
    reported = true;
    EXPECT_FALSE(w->Visible());
    EXPECT_TRUE(FindWindow(wo.title, true).empty());
    // Two rounds, one after the other: Return must fill `saved`, Escape must fill `cancelled`.
    for (auto [key, out] : {std::pair{"Return", &saved}, {"Escape", &cancelled}}) {
      std::string title = Unique("Save test");
      // SaveFile keeps this thread until the dialog is answered, so the key has to come from a
      // second thread started before it.
      std::thread user([&, key = std::string(key)] {
        std::string dialog = AwaitWindow(title);
        if (!dialog.empty()) Shell("xdotool windowfocus --sync " + dialog + " key " + key);
      });
      SaveDialogOptions so;
      so.title = title;
      so.file_name = "orvy-test.txt";
      so.folder = dir.string();
      *out = d->SaveFile(so);
      // The thread reads `title` by reference, so it must end before this round's variables go.
      user.join();
    }
    d->Quit();
  };
  Watchdog watchdog(d);
  ASSERT_TRUE(d->Run().ok());
  EXPECT_TRUE(reported.load()) << "the page of a hidden window did not run";
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(*saved, (dir / "orvy-test.txt").string());
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().text();
  // Cancelling counts as success with an empty path, not as an error.
  EXPECT_EQ(*cancelled, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvy::platform
