// The page's operations of updates through App, as the page calls them.
#include <gtest/gtest.h>

#include "shell_run.h"

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using testing::ShellRun;

// The rows run in order on one ShellRun and share its state, so their order matters. AutoUpdate
// answers true again after four refused SetAutoUpdate calls, which shows that a refusal changes
// nothing; only the accepted false turns the next answer to false.
TEST(UpdateOperations, AnswersAndRefusals) {
  ShellRun run({});
  struct Case {
    const char* op;
    ordered_json args;
    // Compared as dumped text, so key order and spacing count as well as the values.
    const char* reply;
  } cases[] = {
      {"AutoUpdate", ordered_json::array(), R"({"result":true})"},
      {"Version", ordered_json::array(), R"({"result":"0.9.6"})"},
      {"UpdatesBySystem", ordered_json::array(), R"({"result":false})"},
      {"OpenSystemUpdates", ordered_json::array(), R"({"error":{"message":"Orvy updates itself here"}})"},
      {"UpdateState", ordered_json::array(), R"({"result":{"state":""}})"},
      {"InstallUpdate", ordered_json::array(), R"({"error":{"message":"no update is waiting"}})"},
      {"SetAutoUpdate", ordered_json::array({"false"}),
       R"({"error":{"message":"SetAutoUpdate: argument 1 (on) must be a boolean"}})"},
      {"SetAutoUpdate", ordered_json::array({nullptr}),
       R"({"error":{"message":"SetAutoUpdate: argument 1 (on) must be a boolean"}})"},
      {"SetAutoUpdate", ordered_json::array({0}), R"({"error":{"message":"SetAutoUpdate: argument 1 (on) must be a boolean"}})"},
      {"SetAutoUpdate", ordered_json::array(), R"({"error":{"message":"SetAutoUpdate takes 1 argument, not 0"}})"},
      {"AutoUpdate", ordered_json::array(), R"({"result":true})"},
      {"SetAutoUpdate", ordered_json::array({false}), R"({"result":null})"},
      {"AutoUpdate", ordered_json::array(), R"({"result":false})"},
      {"NotifyUpdate", ordered_json::array({"0.9.7", "Update", "Ready"}), R"({"result":null})"},
      {"RestartForUpdate", ordered_json::array(), R"({"result":null})"},
  };
  // A mismatch doesn't stop the loop, so one wrong reply from a call that sets state can make
  // later rows fail too; look at the first failure.
  for (const auto& c : cases) EXPECT_EQ(run.Call(c.op, c.args).dump(), c.reply) << c.op << " " << c.args.dump();
  // Nothing is staged: no notice was posted.
  std::lock_guard lock(run.notices().mu);
  EXPECT_TRUE(run.notices().posted.empty());
}

TEST(UpdateOperations, TheStartupCheckNeverFailsAndStartsTheUpdaterOnce) {
  ShellRun run({});
  ordered_json reply = run.Call("StartupUpdateCheck");
  // This build's release host is the placeholder: no feed is asked, and the check says
  // there is nothing rather than failing.
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  // The assertion above has to come first: indexing a missing key of a non-const JSON object would
  // insert a null instead of failing.
  EXPECT_EQ(reply["result"]["status"], "none") << reply.dump();
  EXPECT_TRUE(run.app().updates().started());
  // Boot comes here with the updater already started by the check, and must leave it started.
  run.Call("Boot");
  EXPECT_TRUE(run.app().updates().started());
}

}  // namespace
}  // namespace orvy::shell
