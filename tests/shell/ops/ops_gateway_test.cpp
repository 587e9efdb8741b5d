// The page operations that send one gateway frame, and the server files the page fetches,
// against the fake chat service's scripted gateway and routes.
#include <gtest/gtest.h>

#include <thread>

#include "fake_service/answers.h"
#include "fake_service/gateway_script.h"
#include "ops_fixture.h"

namespace orvy::shell::ops {
namespace {

using namespace std::chrono_literals;

// Calls the gateway operations by name, as the page would, and compares the frames that reach the
// fake service with exact text. One test calls them first with no connection, then scripts a READY
// answer, starts the gateway and runs its cases in turn over that one connection, so a frame's
// position matters. The other test fetches a path from the fake service and expects the bytes back
// as a data URI.
class OpsGateway : public OpsFixture, public ::testing::Test {};

TEST_F(OpsGateway, FramesWhileDownAndUp) {
  // No socket: typing marks say nothing, the others report.
  for (const char* op : {"Typing", "TypingInThread"}) {
    Result<std::string> r = Call(op, op == std::string("Typing") ? R"(["7"])" : R"(["7", "9"])");
    ASSERT_TRUE(r.ok()) << op;
    EXPECT_EQ(*r, "");
  }
  for (auto [op, args] : {std::pair<std::string, std::string>{"View", R"(["5", "7"])"}, {"Members", R"([{}])"}}) {
    Result<std::string> r = Call(op, args);
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(r.error().text(), "not connected");
  }

  svc_.ScriptGateway({.rest = {fake::gw::Ready()}});
  core_->StartGateway();
  // Readiness is polled up to 1000 times, 10 ms apart, so a gateway that never gets ready fails
  // the assertion after about ten seconds instead of hanging the test.
  for (int i = 0; i < 1000 && !core_->GatewayReady(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(core_->GatewayReady());

  struct Case {
    std::string op, args, frame;
  };
  const std::vector<Case> cases = {
      {"Typing", R"(["7"])", R"({"t":"TYPING","d":{"channel_id":"7"}})"},
      {"TypingInThread", R"(["7", "9"])", R"({"t":"TYPING","d":{"channel_id":"7","thread_id":"9"}})"},
      {"TypingInThread", R"(["7", ""])", R"({"t":"TYPING","d":{"channel_id":"7"}})"},
      {"View", R"(["5", "7"])", R"({"t":"VIEW","d":{"guild_id":"5","channel_id":"7"}})"},
      // The page's request goes on as it came, its key order kept.
      {"Members", R"([{"nonce": "n1", "guild_id": "5", "user_ids": ["1", "2"]}])",
       R"({"t":"MEMBERS","d":{"nonce":"n1","guild_id":"5","user_ids":["1","2"]}})"},
      {"Members", R"([{"guild_id": "5", "cursor": "", "limit": 100, "nonce": "n2"}])",
       R"({"t":"MEMBERS","d":{"guild_id":"5","cursor":"","limit":100,"nonce":"n2"}})"},
  };
  // Message 0 is the IDENTIFY.
  size_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    Result<std::string> r = Call(c.op, c.args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "");
    // The first case is message 1, the second message 2, and so on. An operation that sent an
    // extra frame would put the next comparison off by one.
    std::optional<std::string> sent = svc_.WaitForGatewayMessage(n++);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, c.frame);
  }
  core_->StopGateway();
}

TEST_F(OpsGateway, FetchFileOfAnotherAddressIsADataURI) {
  svc_.Route("GET", "/emoji/a.png", [](const fake::Request&) {
    fake::Response r;
    r.headers = {{"Content-Type", "image/png"}};
    r.body = "PNG";
    return r;
  });
  Result<std::string> r = Call("FetchFile", R"(["/emoji/a.png"])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The three bytes of PNG fill one base64 group, so there is no padding. The media type is the
  // route's Content-Type, and the outer quotes are there because the result is JSON text.
  EXPECT_EQ(*r, R"("data:image/png;base64,UE5H")");
  ASSERT_EQ(svc_.Requests().size(), 1u);
  EXPECT_EQ(svc_.Requests()[0].target, "/emoji/a.png");
}

}  // namespace
}  // namespace orvy::shell::ops
