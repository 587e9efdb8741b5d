// The table of page operations inside App: the page's calls reach it through the bridge,
// on App's Core and desktop.
#include <gtest/gtest.h>

#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "shell/operations.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using testing::ShellRun;

TEST(OpsInApp, TableOperationsRunOnAppsCoreAndDesktop) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  service.Route("GET", "/api/v1/channels/7/messages", [](const fake::Request&) {
    return fake::Json(200, R"([{"id": "1"}])");
  });
  service.Route("POST", "/api/v1/channels/7/messages", [](const fake::Request&) {
    return fake::ApiError(429, "rate_limited", "you are sending too fast", 2500);
  });
  ShellRun run({});

  EXPECT_EQ(run.Call("Messages", {"7", "", 2}).dump(), R"({"error":{"message":"not connected"}})");
  ordered_json in = run.Call("Login", {service.url(), "demo", "demo-password"});
  ASSERT_TRUE(in.contains("result")) << in.dump();
  EXPECT_EQ(run.Call("ServerURL").dump(), (ordered_json{{"result", service.url()}}).dump());

  EXPECT_EQ(run.Call("Messages", {"7", "", 2}).dump(), R"({"result":[{"id":"1"}]})");
  EXPECT_EQ(run.Call("Send", {"7", {{"content", "hi"}}}).dump(),
            R"({"error":{"message":"you are sending too fast","cause":{"code":"rate_limited",)"
            R"("message":"you are sending too fast","retry_after_ms":2500}}})");

  EXPECT_EQ(run.Call("OpenAttachment", {"/files/a.pdf"}).dump(), R"({"result":null})");
  EXPECT_EQ(run.Call("OpenAttachment", {"file:///etc/passwd"}).dump(), R"({"result":null})");
  EXPECT_EQ(run.desktop()->opened_outside(), std::vector<std::string>{service.url() + "/files/a.pdf"});
}

// Without a built-in app key this build has no diagnostics to send, and says so at once.
TEST(OpsInApp, DiagnosticsWithoutAnAppKey) {
  ShellRun run({});
  EXPECT_EQ(run.Call("DiagnosticsAvailable").dump(), R"({"result":false})");
  EXPECT_EQ(run.Call("DiagnosticsShare", {"{}", true, "it broke"}).dump(),
            R"({"error":{"message":"diagnostics: unavailable"}})");
  std::string wrong = run.Call("DiagnosticsShare", {"{}", "yes", "it broke"}).dump();
  EXPECT_NE(wrong.find("named"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace orvy::shell

namespace orvy::shell {
namespace {

// The dump a reviewer reads holds every operation App answers: the table's with their rows,
// the others marked as hand-written.
TEST(OpsInApp, DumpListsEveryOperation) {
  std::string dump = "\n" + DumpOperations();
  for (const std::string& name : PageOperations().Names()) {
    EXPECT_NE(dump.find("\n" + name + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(dump.find("\nBoot\n    hand-written handler\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nSend\n    args: channel, message (OutMessage)\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nPasskeySecondStep\n    args: server, ticket (text)\n    as PasskeySignIn, with purpose "
                      "\"second\" and the ticket in the hand-off\n    result: answer; the session is adopted\n"),
            std::string::npos)
      << dump;
}

}  // namespace
}  // namespace orvy::shell

namespace orvy::shell {
namespace {

// The operations that reach past the Core find App's desktop, log path and voice engine.
TEST(OpsInApp, ExportTheLogAndEnvironmentsUseAppsServices) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  service.Route("GET", "/api/v1/account/export", [](const fake::Request&) { return fake::Json(200, R"({"a":1})"); });
  orvy::testing::TempDir state;
  // No home folder, so no log file: a log would take this process's standard output.
  ShellRun run({});
  ASSERT_TRUE(run.Call("Login", {service.url(), "demo", "demo-password"}).contains("result"));

  std::string target = (state.path() / "export.json").string();
  run.desktop()->AnswerSaveDialog(target);
  EXPECT_EQ(run.Call("ExportAccount").dump(), R"({"result":true})");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"a":1})");

  EXPECT_EQ(run.Call("LogFile").dump(), R"({"result":""})");
  EXPECT_EQ(run.Call("RevealLog").dump(), R"({"error":{"message":"this system keeps no log file"}})");
  EXPECT_EQ(run.Call("SwitchEnvironment", {"staging"}).dump(), R"({"result":null})");
  EXPECT_EQ(run.Call("Environment").dump().find(R"({"result":{"name":"staging")"), 0u);
}

}  // namespace
}  // namespace orvy::shell
