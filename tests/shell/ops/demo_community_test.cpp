// The fake service's community as the demo page uses it, through App's page operations: the
// gateway's READY lists it, Messages pages through a channel newest first, SendMessage posts
// and the gateway tells the page, and what a service would refuse is refused.
#include <gtest/gtest.h>

#include <thread>

#include "fake_service/community_routes.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using testing::ShellRun;

// The first gateway frame of that type the page got, waiting up to 10 s; null when none.
ordered_json AwaitFrame(ShellRun& run, const std::string& type, const std::string& id = "") {
  // Up to 1000 passes of 10 ms make the 10 s. Each pass rereads the whole event list, so a frame
  // that came before this call is found as well.
  for (int i = 0; i < 1000; ++i) {
    for (const platform::PageEvent& e : run.desktop()->events()) {
      if (e.name != "gw") continue;
      ordered_json frame = ordered_json::parse(e.json);
      // With no id given the payload's "id" is not looked at, so frames without one can match by
      // type alone. Only the payload under "d" is returned.
      if (frame["t"] == type && (id.empty() || frame["d"]["id"] == id)) return frame["d"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Becomes a JSON null, which callers tell from a payload with is_null().
  return nullptr;
}

// Takes the text of each message in the order of the reply. The reply must hold "result", since
// reading a missing key of a const json is not allowed.
std::vector<std::string> Contents(const ordered_json& reply) {
  std::vector<std::string> out;
  for (const auto& m : reply["result"]) out.push_back(m["content"]);
  return out;
}

TEST(DemoCommunity, ThePageListsReadsAndSends) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  fake::CommunityRoutes community(service, routes);
  community.AddGuild("2001", "Demo crew");
  community.AddChannel("2001", "3001", "general", "say hello");
  community.AddChannel("2001", "3002", "random");
  // Said in this order, "third" is the newest and leads the pages below.
  for (const char* text : {"first", "second", "third"}) community.Say("3001", "orla", text, std::chrono::minutes(5));

  ShellRun run({});
  ordered_json signed_in = run.Call("Login", {service.url(), "demo", "demo-password"});
  ASSERT_TRUE(signed_in.contains("result")) << signed_in.dump();

  ordered_json ready = AwaitFrame(run, "READY");
  ASSERT_FALSE(ready.is_null()) << "no READY reached the page";
  EXPECT_EQ(ready["user"]["username"], "demo");
  // Compared as text, so the order of keys and channels counts too. A channel added without a
  // topic shows an empty one.
  EXPECT_EQ(ready["guilds"].dump(),
            R"([{"id":"2001","name":"Demo crew","channels":[{"id":"3001","name":"general","kind":"text",)"
            R"("topic":"say hello"},{"id":"3002","name":"random","kind":"text","topic":""}]}])");

  // Three messages and a limit of 2 leave "first" for the next page.
  ordered_json newest = run.Call("Messages", {"3001", "", 2});
  EXPECT_EQ(Contents(newest), (std::vector<std::string>{"third", "second"})) << newest.dump();
  EXPECT_EQ(newest["result"][0]["author"]["username"], "orla");
  // The last entry of a newest-first page is its oldest, here "second". Its id is the cursor: the
  // next page holds only what is older, so "first" alone, though the limit is 50.
  std::string oldest_shown = newest["result"][1]["id"];
  EXPECT_EQ(Contents(run.Call("Messages", {"3001", oldest_shown, 50})), std::vector<std::string>{"first"});
  EXPECT_EQ(run.Call("Messages", {"3002", "", 50}).dump(), R"({"result":[]})");

  ordered_json sent = run.Call("SendMessage", {"3001", "hello, crew"});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  EXPECT_EQ(sent["result"]["content"], "hello, crew");
  EXPECT_EQ(sent["result"]["author"]["username"], "demo");
  // Waiting for the id of the reply keeps a frame about another message from matching.
  ordered_json told = AwaitFrame(run, "MESSAGE_CREATE", sent["result"]["id"]);
  EXPECT_EQ(told.dump(), sent["result"].dump()) << "the gateway tells the page of the new message";
  EXPECT_EQ(Contents(run.Call("Messages", {"3001", "", 1})), std::vector<std::string>{"hello, crew"});

  struct Refused {
    std::string op;
    ordered_json args;
    std::string message;
  };
  // 500 is over the page limit, blanks and line breaks alone count as no text, and 2001 characters
  // are one past the maximum.
  const std::vector<Refused> refused = {
      {"Messages", {"9999", "", 50}, "unknown channel"},
      {"Messages", {"3001", "", 500}, "limit must be 1 to 100"},
      {"SendMessage", {"3001", " \n "}, "a message needs some text"},
      {"SendMessage", {"3001", std::string(2001, 'x')}, "a message holds at most 2000 characters"},
      {"SendMessage", {"9999", "hi"}, "unknown channel"},
  };
  for (const Refused& r : refused) {
    // Cut to 40 characters, as one case carries a text of 2001.
    SCOPED_TRACE(r.op + " " + r.args.dump().substr(0, 40));
    ordered_json reply = run.Call(r.op, r.args);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["message"], r.message);
  }
  // Three messages said at the start and the one sent make four.
  EXPECT_EQ(Contents(run.Call("Messages", {"3001", "", 50})).size(), 4u) << "nothing refused was kept";
}

}  // namespace
}  // namespace orvy::shell
