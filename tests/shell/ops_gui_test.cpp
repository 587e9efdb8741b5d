// The page operations from a real page in the real desktop: the page reads a channel's
// messages and sends one through the bridge, against the fake chat service, and reports
// what it got, answers and errors alike.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_service/answers.h"
#include "ops_fixture.h"
#include "platform/desktop.h"
#include "platform/embedded.h"

// The desktop's options below take the address of what this returns, so the files must outlive the
// desktop.
const orvy::platform::EmbeddedFiles& OpsPage();

namespace orvy::shell::ops {
namespace {

class OpsGui : public OpsFixture, public ::testing::Test {};

TEST_F(OpsGui, PageCallsMessagesAndSend) {
  svc_.Route("GET", "/api/v1/channels/42/messages",
             [](const fake::Request&) { return fake::Json(200, R"([{"id": "1", "content": "first"}])"); });
  svc_.Route("POST", "/api/v1/channels/42/messages", [](const fake::Request& r) {
    // The page's second send is picked out by its text. The 2500 given here must come back to the
    // page as retry_after_ms.
    if (r.body.find("too fast") != std::string::npos) {
      return fake::ApiError(429, "rate_limited", "you are sending too fast", 2500);
    }
    return fake::Json(200, R"({"id": "2", "content": "hello", "nonce": "n1"})");
  });

  // Guards `report` and `reported`, which the service callback, the watchdog and this thread
  // share.
  std::mutex mu;
  std::condition_variable cv;
  Json report;
  bool reported = false;
  platform::Desktop* desktop = nullptr;

  platform::AppOptions o;
  o.name = "Orvy";
  o.assets = &OpsPage();
  o.open_external = [](const std::string&) {};
  // `desktop` is captured by reference, since it is set only after CreateDesktop has taken these
  // options. "Report" is kept from the page operations and ends Run through Quit.
  o.service = [&](const std::string& op, const Json& args) -> Result<std::string> {
    if (op == "Report") {
      std::lock_guard lock(mu);
      report = args.at(0);
      reported = true;
      cv.notify_all();
      desktop->Quit();
      return std::string();
    }
    return PageOperations().Call(ctx_, op, args);
  };
  auto made = platform::CreateDesktop(nullptr, o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  desktop = made->get();
  platform::WindowOptions wo;
  wo.title = "Orvy page operations " + std::to_string(::getpid());
  desktop->CreateWindow(wo);

  // A page that never reports must fail the test, not hang it.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return reported; })) desktop->Quit();
  });
  Status ran = desktop->Run();
  {
    std::lock_guard lock(mu);
    // Run may also end without a report. Setting the flag wakes the watchdog at once instead of
    // after its 120 seconds, and it must be joined before the locals it refers to go away.
    reported = true;
  }
  cv.notify_all();
  watchdog.join();
  ASSERT_TRUE(ran.ok()) << ran.error().text();

  // Null means that no report came at all, while "failed" is the page's own account of a failure.
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_FALSE(report.contains("failed")) << report.dump();
  EXPECT_EQ(report["messages"].dump(), R"({"result":[{"id":"1","content":"first"}]})");
  EXPECT_EQ(report["sent"].dump(), R"({"result":{"id":"2","content":"hello","nonce":"n1"}})");
  EXPECT_EQ(report["refused"].dump(),
            R"({"message":"you are sending too fast","cause":{"code":"rate_limited",)"
            R"("message":"you are sending too fast","retry_after_ms":2500}})");
  // A wrong argument count fails before any request, so there is no service error to give as the
  // cause.
  EXPECT_EQ(report["wrong"].dump(), R"({"message":"Messages takes 3 arguments, not 1","cause":null})");

  std::vector<fake::Request> seen = svc_.Requests();
  // Two sends and one read. The call with the wrong count left no trace, and the refused send was
  // not tried again.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /api/v1/channels/42/messages?limit=50");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /api/v1/channels/42/messages");
  EXPECT_EQ(seen[1].body, R"({"content":"hello","nonce":"n1"})");
}

}  // namespace
}  // namespace orvy::shell::ops
