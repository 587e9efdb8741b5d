// App windows through the whole shell under a display and openbox: the page opens an app's
// page (served by the fake service over TLS) in an app window, which xdotool finds by the
// page's title; that page finds no bridge and follows an "orvy:" link, which closes the
// window and reaches nothing of ours; a second window closes by its key.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fake_service/fake_service.h"
#include "fake_service/run_tool.h"
#include "page_run.h"

extern char** environ;

const orvy::platform::EmbeddedFiles& SheetPage();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;

fake::Response Html(const std::string& body) {
  fake::Response r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.body = body;
  return r;
}

// The app's page: it tells the service what of ours it can reach, waits for the test, and
// follows an "orvy:" link.
const char* kSheetOne = R"(<!doctype html><html><head><meta charset="utf-8"><title>Orvy sheet one</title></head>
<body><p>An app's page.</p><script>
const reach = {
  webkit: typeof window.webkit,
  handlers: typeof (window.webkit && window.webkit.messageHandlers),
  orvy: typeof window.orvy,
};
async function go() {
  await fetch('/report', { method: 'POST', body: JSON.stringify(reach) });
  for (;;) {
    const r = await fetch('/proceed', { cache: 'no-store' });
    if (r.status === 200) break;
    await new Promise((done) => setTimeout(done, 100));
  }
  location.href = 'orvy://invite/evil';
}
go();
</script></body></html>)";

const char* kSheetTwo = R"(<!doctype html><html><head><meta charset="utf-8"><title>Orvy sheet two</title></head>
<body><p>Another app's page.</p></body></html>)";

// A window manager on the test's display, ended by its id.
class Openbox {
 public:
  Openbox() {
    char arg0[] = "openbox", arg1[] = "--sm-disable";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Openbox() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Whether a window of that exact name is on the screen, asked until it is `want` (bounded).
bool WindowIs(const std::string& name, bool want) {
  bool present = !want;
  for (int i = 0; i < 300; ++i) {
    present = !fake::RunTool("xdotool search --onlyvisible --name '^" + name + "$'").empty();
    if (present == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return present;
}

TEST(SheetGui, AppWindowsAreApartFromThePageAndSwallowOurLinks) {
  Openbox openbox;
  ASSERT_TRUE(openbox.started());
  fake::Options so;
  so.tls = true;
  fake::FakeService service(so);
  std::atomic<bool> proceed{false};
  service.Route("GET", "/sheet/one", [](const fake::Request&) { return Html(kSheetOne); });
  service.Route("GET", "/sheet/two", [](const fake::Request&) { return Html(kSheetTwo); });
  service.Route("POST", "/report", [](const fake::Request&) { return Html(""); });
  service.Route("GET", "/proceed", [&](const fake::Request&) {
    fake::Response r = Html("");
    r.status = proceed.load() ? 200 : 503;
    return r;
  });

  testing::PageRun run = testing::RunPage(SheetPage(), service.url(), [&](platform::AppOptions& o) {
    o.sheet_test_certificate = service.ca_pem();
    auto app = std::move(o.service);
    o.service = [&, app](const std::string& op, const ordered_json& args) -> Result<std::string> {
      if (op == "TestWindow") return ordered_json(WindowIs(args.at(0).get<std::string>(), args.at(1).get<bool>())).dump();
      if (op == "TestProceed") {
        proceed = true;
        return std::string();
      }
      return app(op, args);
    };
  });
  EXPECT_EQ(run.status, 0);
  const ordered_json& report = run.report;
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_FALSE(report.contains("failed")) << report.dump();

  EXPECT_EQ(report["refused"].dump(), R"({"message":"that link can't be opened"})");
  ASSERT_TRUE(report["one"]["result"].is_string()) << report.dump();
  EXPECT_EQ(report["one"]["result"].get<std::string>().size(), 24u);
  EXPECT_EQ(report["one_shown"], true);
  EXPECT_EQ(report["one_gone"], false);
  EXPECT_EQ(report["boot"]["result"]["pending_invite"], "") << report["boot"].dump();
  EXPECT_EQ(report["two_shown"], true);
  EXPECT_EQ(report["closed"].dump(), R"({"result":null})");
  EXPECT_EQ(report["two_gone"], false);
  EXPECT_EQ(report["closed_again"].dump(), R"({"result":null})");
  EXPECT_EQ(report["events"].dump(), "[]");

  std::string reach;
  for (const fake::Request& r : service.Requests()) {
    if (r.method == "POST" && r.target == "/report") reach = r.body;
  }
  EXPECT_EQ(reach, R"({"webkit":"undefined","handlers":"undefined","orvy":"undefined"})");
}

}  // namespace
}  // namespace orvy::shell
