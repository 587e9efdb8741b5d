// The page operations from a real page in the real desktop, through the whole shell: the page
// signs in, reads a channel's messages, sends one and is refused another by the fake chat
// service, opens an attachment, and reports what it got, answers and errors alike.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/memory_credential_store.h"
#include "core/temp_dir.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "page_run.h"

// Runs a real page against a fake chat service and checks both ends of the exchange: the JSON
// report the page gives back, and the requests and opened links recorded outside it. The accounts
// and routes are set up before RunPage, which returns the exit status together with the report.
// OpsPage supplies the files of the page that is run.
const orvy::platform::EmbeddedFiles& OpsPage();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;

TEST(OpsGui, PageCallsMessagesAndSendThroughTheShell) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  service.Route("GET", "/api/v1/channels/42/messages",
                [](const fake::Request&) { return fake::Json(200, R"([{"id": "1", "content": "first"}])"); });
  // One route plays both outcomes, chosen by the text in the body: "too fast" gets a 429 with a
  // delay of 2500 ms, and other bodies get the accepted message.
  service.Route("POST", "/api/v1/channels/42/messages", [](const fake::Request& r) {
    if (r.body.find("too fast") != std::string::npos) {
      return fake::ApiError(429, "rate_limited", "you are sending too fast", 2500);
    }
    return fake::Json(200, R"({"id": "2", "content": "hello", "nonce": "n1"})");
  });

  std::mutex mu;  // guards opened
  std::vector<std::string> opened;
  // The hook holds references to mu and opened, so both are declared before the run and outlive
  // it.
  testing::PageRun run = testing::RunPage(OpsPage(), service.url(), [&](platform::AppOptions& o) {
    o.open_external = [&](const std::string& url) {
      std::lock_guard lock(mu);
      opened.push_back(url);
    };
  });
  EXPECT_EQ(run.status, 0);
  const ordered_json& report = run.report;

  // A missing or failed report ends the test here, so that its own text is shown rather than a
  // string of mismatches below.
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_FALSE(report.contains("failed")) << report.dump();
  EXPECT_TRUE(report["signed_in"].contains("result")) << report["signed_in"].dump();
  EXPECT_EQ(report["messages"].dump(), R"({"result":[{"id":"1","content":"first"}]})");
  EXPECT_EQ(report["sent"].dump(), R"({"result":{"id":"2","content":"hello","nonce":"n1"}})");
  // A refusal by the service carries its code and delay in cause. A call with the wrong number of
  // arguments has no service answer behind it, so its cause is null.
  EXPECT_EQ(report["refused"].dump(),
            R"({"message":"you are sending too fast","cause":{"code":"rate_limited",)"
            R"("message":"you are sending too fast","retry_after_ms":2500}})");
  EXPECT_EQ(report["wrong"].dump(), R"({"message":"Messages takes 3 arguments, not 1","cause":null})");
  EXPECT_EQ(report["opened"].dump(), R"({"result":null})");

  std::vector<std::string> asked;
  for (const fake::Request& r : service.Requests()) {
    // Only channel requests are kept, so the sign-in traffic does not disturb the exact list. The
    // wrong Messages call must add nothing to it.
    if (r.target.rfind("/api/v1/channels/", 0) == 0) asked.push_back(r.method + " " + r.target + " " + r.body);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/v1/channels/42/messages?limit=50 ",
                                             R"(POST /api/v1/channels/42/messages {"content":"hello","nonce":"n1"})",
                                             R"(POST /api/v1/channels/42/messages {"content":"too fast"})"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, std::vector<std::string>{service.url() + "/files/a%20b.pdf"});
}

}  // namespace
}  // namespace orvy::shell
