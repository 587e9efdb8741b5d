// A staged upload from a real page in the real desktop: fetch POSTs with WebKit's own
// request bodies through the local route chain, then UploadSend to the fake chat service,
// whose copy must be the page's bytes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/multipart_check.h"
#include "core/temp_dir.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "platform/desktop.h"
#include "platform/embedded.h"
#include "shell_run.h"

// The page served in place of the app's own: make_desktop below puts it into the desktop's assets.
const orvy::platform::EmbeddedFiles& UploadPage();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;

// The page's generator (upload_page/index.html).
std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // Must give the page's bytes exactly, so the 32-bit wraparound, the order of the three shifts
  // and the use of the low byte are fixed. The + 1 keeps seed 0 from starting at 0, a state these
  // shifts never leave: it starts at 1.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

TEST(UploadGui, ThePageStagesWithFetchAndSends) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  service.Route("POST", "/api/v1/channels/42/messages",
                [](const fake::Request&) { return fake::Json(200, R"({"id":"9","attachments":2})"); });

  std::mutex mu;
  std::condition_variable cv;
  ordered_json report;
  bool reported = false;
  platform::Desktop* desktop = nullptr;

  orvy::testing::TempDir dir;
  std::map<std::string, std::string> env{{"ORVY_CONFIG_DIR", dir.path().string()}};
  testing::Journal journal;
  Launch launch = testing::StandInLaunch(env, journal);
  // Wraps the making of the desktop to swap the page and put a service in front of the app's own.
  // TestServer and TestReport are answered here and other calls go on to the app.
  launch.make_desktop = [&](std::shared_ptr<platform::Instance> instance, platform::AppOptions o)
      -> Result<std::unique_ptr<platform::Desktop>> {
    o.assets = &UploadPage();
    auto app = std::move(o.service);
    o.service = [&, app](const std::string& op, const ordered_json& args) -> Result<std::string> {
      // Dumped as JSON, so the page gets a quoted string and not bare text.
      if (op == "TestServer") return ordered_json(service.url()).dump();
      if (op != "TestReport") return app(op, args);
      std::lock_guard lock(mu);
      // Stores the report and wakes the watchdog, then ends the desktop, which lets RunShell
      // return.
      report = args.at(0);
      reported = true;
      cv.notify_all();
      desktop->Quit();
      return std::string();
    };
    auto made = platform::CreateDesktop(std::move(instance), std::move(o));
    // Only a borrowed pointer: the desktop itself goes back to the caller in made.
    if (made.ok()) desktop = made->get();
    return made;
  };
  // Ends the desktop after 120 s without a report, so a page that hangs fails the test and does
  // not block it.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return reported; }) && desktop != nullptr) {
      desktop->Quit();
    }
  });
  int status = RunShell(std::move(launch));
  {
    std::lock_guard lock(mu);
    // RunShell may also return without a report. Setting the flag anyway frees the watchdog at
    // once, so the join does not wait out the 120 s.
    reported = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_EQ(status, 0);

  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_FALSE(report.contains("failed")) << report.dump();
  EXPECT_EQ(report["sent"].dump(), R"({"id":"9","attachments":2})");
  // The page's second send of the same upload must fail, since the first used it up.
  EXPECT_EQ(report["again"], "the upload is gone");
  // The large file and the poster together: 3145728 + 40000 = 3185728 bytes.
  const int64_t staged = 3 * 1024 * 1024 + 40000;
  EXPECT_EQ(report["progress"]["staging"]["done"], staged) << report.dump();
  EXPECT_EQ(report["progress"]["staging"]["total"], staged);
  EXPECT_EQ(report["progress"]["sending"]["done"], staged);

  std::optional<fake::Request> sent;
  for (const fake::Request& r : service.Requests()) {
    if (r.target == "/api/v1/channels/42/messages") sent = r;
  }
  ASSERT_TRUE(sent.has_value());
  core::Json parts = orvy::testing::ParseMultipart(*sent->header("Content-Type"), sent->body);
  ASSERT_EQ(parts.size(), 3u) << parts.dump();
  EXPECT_EQ(parts[0]["name"], "content");
  EXPECT_EQ(parts[1]["name"], "files");
  EXPECT_EQ(parts[1]["filename"], "big \"one\".bin");
  EXPECT_EQ(parts[1]["type"], "application/octet-stream");
  // Seeds 11 and 12 must match the page's, so equal digests mean that the bytes arrived unchanged.
  EXPECT_EQ(parts[1]["sha256"], orvy::testing::Sha256Hex(Bytes(3 * 1024 * 1024, 11)));
  EXPECT_EQ(parts[2]["name"], "poster.0");
  EXPECT_EQ(parts[2]["filename"], "poster.jpg");
  EXPECT_EQ(parts[2]["sha256"], orvy::testing::Sha256Hex(Bytes(40000, 12)));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "uploads")) << "the staging folder is gone";
}

}  // namespace
}  // namespace orvy::shell
