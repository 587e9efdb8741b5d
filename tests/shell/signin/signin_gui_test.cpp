// A Google sign-in from a real page in the real desktop: GIO hands the sign-in page to the
// default https handler, here a stand-in browser named in a private mimeapps.list, which
// comes back to the loopback listener with a code; the page gets the service's answer and
// the gateway is identified with the new session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/temp_dir.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "page_run.h"

const orvy::platform::EmbeddedFiles& SigninPage();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SigninGui, GoogleSignInThroughTheSystemsBrowser) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  // The service greets an identified session, so the page can report once the gateway is up.
  fake::GatewayHooks greet;
  greet.on_message = [](const std::shared_ptr<fake::GatewayConn>& conn, const std::string& text) {
    if (text.find("\"IDENTIFY\"") != std::string::npos) conn->Send(R"({"t":"READY","d":{}})");
  };
  service.SetGatewayHooks(std::move(greet));

  // GIO reads these folders when it first looks for a handler, after this.
  orvy::testing::TempDir xdg;
  fs::create_directories(xdg.path() / "data" / "applications");
  fs::create_directories(xdg.path() / "config");
  std::ofstream(xdg.path() / "data" / "applications" / "orvy-fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=/usr/bin/python3 " ORVY_FAKE_BROWSER " %u\n"
         "MimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(xdg.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=orvy-fake-browser.desktop\n";
  const fs::path log = xdg.path() / "browser.log";
  ::setenv("XDG_DATA_HOME", (xdg.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (xdg.path() / "config").c_str(), 1);
  ::setenv("ORVY_FAKE_BROWSER_LOG", log.c_str(), 1);

  testing::PageRun run = testing::RunPage(SigninPage(), service.url());
  EXPECT_EQ(run.status, 0);
  const ordered_json& report = run.report;

  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_TRUE(report.contains("result")) << report.dump();
  const std::string token = report["result"].value("token", "");
  EXPECT_FALSE(token.empty()) << report.dump();
  EXPECT_EQ(report["result"]["user"]["username"], "gina");

  std::string browsed = Slurp(log);
  EXPECT_TRUE(browsed.starts_with("https://accounts.google.com/")) << browsed;
  EXPECT_NE(browsed.find(" 200\n"), std::string::npos) << browsed;

  // The new session's gateway said who it is.
  bool identified = false;
  for (size_t i = 0; !identified; ++i) {
    std::optional<std::string> m = service.WaitForGatewayMessage(i, std::chrono::seconds(5));
    if (!m) break;
    identified = m->find("\"IDENTIFY\"") != std::string::npos && m->find(token) != std::string::npos;
  }
  EXPECT_TRUE(identified);
}

}  // namespace
}  // namespace orvy::shell
