/*
 * Exercises the functions that move sign-in sessions between environments and the text form they
 * are saved in. SessionState holds the current session and a map of the others; SwitchSessions
 * exchanges entries between them. SessionsToSave flattens that state into a SavedConfig, and
 * LoadSessions rebuilds it against a table of environments. EncodeConfig and DecodeConfig turn the
 * record into JSON and back. Everything works on plain values, so no settings folder or keyring is
 * needed.
 */
#include "core/sessions.h"

#include <gtest/gtest.h>

#include "core/build_settings.h"
#include "core/config_file.h"

namespace orvy::core {
namespace {

const std::string kStaging = "https://staging.example";
const Environments kTable = {{"staging", kStaging}, {"qa", "https://qa.example"}};

// Production is built in and has no fixed server, so EnvironmentServer answers the same empty
// string for it as for an unknown name. KnownEnvironment is what tells the two apart.
TEST(Environments, TableAndNames) {
  EXPECT_EQ(TestEnvironments(BuildEnvironments()), std::vector<std::string>{"staging"});
  EXPECT_EQ(EnvironmentServer(BuildEnvironments(), "staging"), std::string(kStagingServer));
  EXPECT_EQ(TestEnvironments(kTable), (std::vector<std::string>{"qa", "staging"}));
  EXPECT_EQ(EnvironmentServer(kTable, "staging"), kStaging);
  EXPECT_EQ(EnvironmentServer(kTable, "production"), "");
  EXPECT_EQ(EnvironmentServer(kTable, "nope"), "");
  EXPECT_TRUE(KnownEnvironment(kTable, "production"));
  EXPECT_TRUE(KnownEnvironment(kTable, "staging"));
  // An empty env means production inside SessionState, but it is not accepted as a name, and names
  // are matched case by case.
  EXPECT_FALSE(KnownEnvironment(kTable, ""));
  EXPECT_FALSE(KnownEnvironment(kTable, "Staging"));
}

// Production is written two ways: an empty env while it is current, and the key "production" in
// the saved map while it is not.
TEST(Sessions, SwitchAwayAndBackRestoresEachSession) {
  SessionState s{"https://prod.example", "tp", "", {{"staging", {kStaging, "ts"}}}};
  const SessionState before = s;
  EXPECT_TRUE(SwitchSessions(s, "staging", kTable));
  EXPECT_EQ(s.baseURL, kStaging);
  EXPECT_EQ(s.token, "ts");
  EXPECT_EQ(s.env, "staging");
  // The session moves rather than being copied, so the current environment has no entry in saved
  // that could go stale.
  EXPECT_EQ(s.saved.count("staging"), 0u);
  EXPECT_EQ(s.saved.at("production"), (Session{"https://prod.example", "tp"}));
  EXPECT_TRUE(SwitchSessions(s, "production", kTable));
  EXPECT_EQ(s.baseURL, before.baseURL);
  EXPECT_EQ(s.token, before.token);
  EXPECT_EQ(s.env, "");
  EXPECT_EQ(s.saved.at("staging"), (Session{kStaging, "ts"}));
}

TEST(Sessions, SwitchToTheCurrentNameChangesNothing) {
  for (std::string env : {"", "staging"}) {
    SessionState s{"https://x.example", "t", env, {{"other", {"https://o.example", "to"}}}};
    const SessionState before = s;
    EXPECT_TRUE(SwitchSessions(s, env.empty() ? "production" : env, kTable));
    EXPECT_EQ(s, before);
  }
}

// A token belongs to the server that issued it. The saved staging session names another server
// than the table does, so the switch takes the table's server and drops "ts" instead of carrying
// it over.
TEST(Sessions, SwitchBringsATestEnvironmentToItsServer) {
  SessionState s{"https://prod.example", "tp", "", {{"staging", {"https://elsewhere.example", "ts"}}}};
  EXPECT_FALSE(SwitchSessions(s, "staging", kTable));
  EXPECT_EQ(s.baseURL, kStaging);
  EXPECT_EQ(s.token, "");
  // Without any staging session: signed out on the staging server.
  SessionState t{"https://prod.example", "tp", "", {}};
  EXPECT_FALSE(SwitchSessions(t, "staging", kTable));
  EXPECT_EQ(t.baseURL, kStaging);
}

// Clearing production empties the server too, while a test environment gets its server from the
// table. Sessions saved for other environments keep their tokens in both cases.
TEST(Sessions, ClearKeepsATestEnvironmentOnItsServer) {
  SessionState prod{"https://prod.example", "tp", "", {{"staging", {kStaging, "ts"}}}};
  ClearSession(prod, kTable);
  EXPECT_EQ(prod.baseURL, "");
  EXPECT_EQ(prod.token, "");
  EXPECT_EQ(prod.saved.at("staging").token, "ts");

  SessionState staging{kStaging, "ts", "staging", {{"production", {"https://prod.example", "tp"}}}};
  ClearSession(staging, kTable);
  EXPECT_EQ(staging.baseURL, kStaging);
  EXPECT_EQ(staging.token, "");
  EXPECT_EQ(staging.saved.at("production").token, "tp");
}

// SetSession trims the trailing slash and accepts a server that differs from the table's. The
// saved record carries it unchanged; LoadSessions then sees the mismatch, returns to kStaging and
// drops "tn".
TEST(Sessions, SignInWhileStagingKeepsTheTypedServerUntilTheNextLoad) {
  SessionState s{kStaging, "", "staging", {}};
  SetSession(s, "https://typed.example/", "tn");
  EXPECT_EQ(s.baseURL, "https://typed.example");
  EXPECT_EQ(s.token, "tn");
  SavedConfig saved = SessionsToSave(s);
  EXPECT_EQ(saved.tests.at("staging"), (Session{"https://typed.example", "tn"}));
  SessionState loaded;
  LoadSessions(loaded, saved, kTable);
  EXPECT_EQ(loaded.baseURL, kStaging);
  EXPECT_EQ(loaded.token, "");
}

TEST(Sessions, SaveAndLoadRoundTrip) {
  // Two rows guard entries that are easy to lose: "gone" is not in kTable but has to survive, and
  // so does a production session whose server and token are both empty.
  const SessionState states[] = {
      {},
      {"https://prod.example", "tp", "", {}},
      {"https://prod.example", "tp", "", {{"staging", {kStaging, "ts"}}, {"gone", {"https://g.example", ""}}}},
      {kStaging, "ts", "staging", {{"production", {"https://prod.example", "tp"}}}},
      {kStaging, "", "staging", {{"production", {"", ""}}}},
  };
  for (const SessionState& s : states) {
    SessionState back;
    LoadSessions(back, SessionsToSave(s), kTable);
    EXPECT_EQ(back, s) << s.baseURL << " " << s.env;
  }
}

// The production session is written at the top level whichever environment is current, and staging
// goes under tests even while it is the current one.
TEST(Sessions, SavedRecordShape) {
  SessionState s{kStaging, "ts", "staging", {{"production", {"https://prod.example", "tp"}}}};
  SavedConfig c = SessionsToSave(s);
  EXPECT_EQ(c.production, (Session{"https://prod.example", "tp"}));
  EXPECT_EQ(c.environment, "staging");
  EXPECT_EQ(c.tests.size(), 1u);
  // Neither token appears, because no environment was named as one whose token is to be kept.
  EXPECT_EQ(EncodeConfig(c),
            "{\n  \"server_url\": \"https://prod.example\",\n  \"environment\": \"staging\",\n"
            "  \"tests\": {\n    \"staging\": {\n      \"server_url\": \"" + kStaging + "\"\n    }\n  }\n}\n");
  SavedConfig empty = SessionsToSave(SessionState{});
  EXPECT_EQ(EncodeConfig(empty), "{\n  \"server_url\": \"\"\n}\n");
}

TEST(ConfigFile, DecodesWhatItCanAndRefusesOtherShapes) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Null counts as absent and unknown keys are skipped, but one value of the wrong type, even
  // inside a test environment, refuses the whole text.
  const Case cases[] = {
      {R"({})", true},
      {R"({"server_url":"https://a.example/","extra":[1,2]})", true},
      {R"({"server_url":null,"environment":null,"tests":null})", true},
      {R"({"tests":{"staging":null}})", true},
      {R"({"server_url":"a","token":"t","tests":{"staging":{"server_url":"s","token":"u"}}})", true},
      {R"({"server_url":5})", false},
      {R"({"environment":true})", false},
      {R"({"tests":[]})", false},
      {R"({"tests":{"staging":"x"}})", false},
      {R"({"tests":{"staging":{"token":1}}})", false},
      {R"([])", false},
      {R"("text")", false},
      {R"({"server_url":"a")", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeConfig(c.text).ok(), c.ok) << c.text;

  // Tokens are still read from the text although EncodeConfig leaves them out by default; files
  // that hold them have to stay loadable.
  auto older = DecodeConfig(R"({"server_url":"a","token":"t","tests":{"staging":{"server_url":"s","token":"u"}}})");
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->production, (Session{"a", "t"}));
  EXPECT_EQ(older->tests.at("staging"), (Session{"s", "u"}));
}

TEST(ConfigFile, WritesTokensOnlyWhenAskedToKeepThem) {
  SavedConfig c{{"https://p.example", "TOKEN-P"}, "", {{"staging", {kStaging, "TOKEN-S"}}}};
  std::string plain = EncodeConfig(c);
  EXPECT_EQ(plain.find("token"), std::string::npos);
  // The second argument lists the environments whose tokens are written. Naming production alone
  // must not let the staging token through.
  std::string kept = EncodeConfig(c, {"production"});
  EXPECT_NE(kept.find("\"token\": \"TOKEN-P\""), std::string::npos);
  EXPECT_EQ(kept.find("TOKEN-S"), std::string::npos);
}

}  // namespace
}  // namespace orvy::core
