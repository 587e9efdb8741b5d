// Building the client: the switches that turn it off, the consent in force, the endpoint,
// the device facts, and the started client's life.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/platform_info.h"
#include "internal/qeltanalytics/key_minter.h"
#include "internal/qeltanalytics/record.h"

namespace orvy::qeltanalytics {
namespace {

namespace fs = std::filesystem;

// Consent version 2 is the yardstick for the stored choices in these tests: a choice saved with
// Version 1 is outdated under this plan, while 2 or 3 still counts.
const char* kPlanV2 = R"({"qelt_analytics_plan": 1, "consent_version": 2})";

// Each test takes the working config of Desktop(), changes what it is about, and hands it to Build
// or Start together with the seams of Fake(). The seams read env_ and interactive_ when they are
// called, so both must be set before the client is built. They point into the fixture, so no
// client may outlive its test.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so tests do not share files, and it is emptied first in
    // case an earlier run was cut short and left some.
    dir_ = fs::path(::testing::TempDir()) /
           ("qelt-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A config whose client is on, so that a test breaking one thing sees the effect of that thing
  // alone. Consent is left unset, which leaves the decision to the state file and the kind of
  // program.
  Config Desktop() {
    Config c;
    c.key = testing::MintKey({});
    c.release = "0.9.6";
    c.kind = kDesktop;
    c.plan = kPlanV2;
    c.dir = dir_.string();
    // Without debug nothing reaches logf, and the tests that compare lines_ would see an empty
    // list.
    c.debug = true;
    c.logf = [this](const std::string& line) { lines_.push_back(line); };
    return c;
  }

  // The clock stands still at 1'800'000'000, which is 2027-01-15 08:00 UTC, so times can be
  // compared exactly.
  Seams Fake() {
    Seams s;
    s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    s.uniform = [] { return 0.5; };
    // Looks only in env_, so a CI variable set on the machine that runs the tests cannot turn the
    // client off. A name that is absent gives nullopt, which keeps "not set" apart from "set to
    // nothing".
    s.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    s.interactive = [this] { return interactive_; };
    return s;
  }

  // Goes only as far as NewRecord; tests that need a running client and its consent call Start
  // instead.
  std::shared_ptr<Record> Build(Config c) { return NewRecord(std::move(c), Fake()); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // client is built.
  void WriteState(const std::string& text) { std::ofstream(dir_ / "state.json") << text; }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  bool interactive_ = true;
  std::vector<std::string> lines_;
};

// Empty, "0" and "false" leave the client on, and DO_NOT_TRACK takes "false" in any case. Other
// values turn it off, even "off" and "00", since the value is compared as a word and not read as a
// number or a switch.
TEST_F(ClientTest, DoNotTrackAndCI) {
  struct Case {
    const char* name;
    const char* value;
    bool off;
  };
  for (const Case& c : {
           Case{"DO_NOT_TRACK", "False", false},
           Case{"DO_NOT_TRACK", "FALSE", false},
           Case{"DO_NOT_TRACK", "0", false},
           Case{"DO_NOT_TRACK", "", false},
           Case{"DO_NOT_TRACK", "1", true},
           Case{"DO_NOT_TRACK", "yes", true},
           Case{"DO_NOT_TRACK", "off", true},
           Case{"DO_NOT_TRACK", "00", true},
           Case{"CI", "0", false},
           Case{"CI", "false", false},
           Case{"CI", "true", true},
           Case{"CI", "1", true},
       }) {
    // Replaces the whole map, so the variable of the case before does not linger.
    env_ = {{c.name, c.value}};
    lines_.clear();
    auto r = Build(Desktop());
    EXPECT_EQ(r->off, c.off ? "DO_NOT_TRACK or CI is set" : "") << c.name << "=" << c.value;
    if (c.off) {
      EXPECT_EQ(lines_, std::vector<std::string>{"qeltanalytics: off: DO_NOT_TRACK or CI is set"});
    }
  }
  // The two variables count separately: a DO_NOT_TRACK of "false" does not cancel a CI that is
  // set.
  env_ = {{"DO_NOT_TRACK", "false"}, {"CI", "yes"}};
  EXPECT_EQ(Build(Desktop())->off, "DO_NOT_TRACK or CI is set");
}

// Most cases break two things at once to pin the order of the checks: kind, then environment, then
// folder, then key, then plan. For example, an empty key with the plan "x" reports the key, so the
// plan was not reached or did not win.
TEST_F(ClientTest, TheFirstOffReasonWins) {
  const std::string kind = "Config.Kind is not Server, Desktop or CLI, so it cannot tell where it runs";
  const std::string plan = "Config.Plan is not a qelt-analytics.json plan";
  struct Case {
    const char* name;
    // Gets the config and the environment, since a reason to be off can come from either.
    std::function<void(Config&, std::map<std::string, std::string>&)> change;
    std::string off;
  };
  std::vector<Case> cases = {
      {"kind 0 and a bad key", [](Config& c, auto&) { c.kind = 0, c.key = "bad"; }, kind},
      {"kind 4, CI and a bad key", [](Config& c, auto& env) { c.kind = 4, c.key = "", env["CI"] = "1"; }, kind},
      {"CI and no folder", [](Config& c, auto& env) { c.dir.clear(), env["CI"] = "true"; }, "DO_NOT_TRACK or CI is set"},
      {"no folder and a bad key", [](Config& c, auto&) { c.dir.clear(), c.key.clear(); }, "Desktop and CLI need Config.Dir"},
      {"CLI without a folder", [](Config& c, auto&) { c.kind = kCLI, c.dir.clear(); }, "Desktop and CLI need Config.Dir"},
      {"no key built in", [](Config& c, auto&) { c.key.clear(), c.plan = "x"; }, "the app key is not valid (prefix)"},
      {"a bad checksum",
       [](Config& c, auto&) {
         // A minted key that is wrong only in its checksum gets past the prefix check, so the
         // reason in brackets differs from that of an empty key.
         testing::KeySpec s;
         s.bad_checksum = true;
         c.key = testing::MintKey(s);
       },
       "the app key is not valid (checksum)"},
      {"plan format 2", [](Config& c, auto&) { c.plan = R"({"qelt_analytics_plan": 2})"; }, plan},
      {"plan without format", [](Config& c, auto&) { c.plan = "{}"; }, plan},
      {"plan of a wrong type", [](Config& c, auto&) { c.plan = R"({"qelt_analytics_plan": 1, "routes": {}})"; }, plan},
      {"plan not JSON", [](Config& c, auto&) { c.plan = ""; }, plan},
      {"a server needs no folder", [](Config& c, auto&) { c.kind = kServer, c.dir.clear(); }, ""},
  };
  // Both the environment and the config start afresh, because a case may have set CI or cleared
  // fields.
  for (const Case& c : cases) {
    env_.clear();
    Config cfg = Desktop();
    c.change(cfg, env_);
    EXPECT_EQ(Build(cfg)->off, c.off) << c.name;
  }
}

// The settings ask for both switches on, yet an off client reports both off and the question as
// decided, so the reason for being off outranks Config.consent.
TEST_F(ClientTest, AnOffClientHasDecidedWithBothSwitchesOff) {
  Config c = Desktop();
  c.key.clear();
  c.consent = Consent{true, true};
  auto client = Start(c, Fake());
  EXPECT_EQ(client->Off(), "the app key is not valid (prefix)");
  EXPECT_EQ(client->ConsentState(), std::make_pair(Consent{}, true));
  // Device facts and the address stay unfilled in a record that is off.
  EXPECT_TRUE(client->record().dev.empty());
  EXPECT_TRUE(client->record().url.empty());
  EXPECT_EQ(lines_, std::vector<std::string>{"qeltanalytics: off: the app key is not valid (prefix)"});
  client->Close();
}

// An off client's Close still ends the bookkeeping: a session an earlier run left open goes,
// so that a later run with analytics on does not report it again; the rest stays.
TEST_F(ClientTest, AnOffClientsCloseRemovesALeftOpenSession) {
  // A session file on disk means that a run began and did not end its session.
  std::ofstream(dir_ / "session.json") << R"({"Start":1700000000,"Rel":"0.9.5","Env":"prod"})";
  WriteState(R"({"Chosen":true,"Version":2,"Usage":true})");
  Config c = Desktop();
  c.key.clear();
  auto client = Start(c, Fake());
  ASSERT_NE(client->Off(), "");
  EXPECT_TRUE(fs::exists(dir_ / "session.json")) << "nothing changes while it runs";
  client->Close();
  EXPECT_FALSE(fs::exists(dir_ / "session.json"));
  EXPECT_TRUE(fs::exists(dir_ / "state.json"));
  // A second Close must find nothing left to do and still return normally.
  client->Close();
}

// Builds one client that is off and one that is on, since each could have its own lines to write.
TEST_F(ClientTest, DebugLinesOnlyWithDebug) {
  Config c = Desktop();
  c.key.clear();
  c.debug = false;
  Build(c);
  c = Desktop();
  c.debug = false;
  Build(c);
  EXPECT_TRUE(lines_.empty());
}

// Without an endpoint the address comes from the host inside the key: https for an ordinary host,
// plain http for localhost and [::1], even on port 443. A given endpoint replaces the scheme and
// host, loses its trailing slash and keeps its base path, so ".../base" becomes
// ".../base/v1/batch/...". The last part of the path does not change with the host.
TEST_F(ClientTest, TheEndpoint) {
  struct Case {
    std::string endpoint;
    std::string host;
    std::string url;
  };
  for (const Case& c : {
           Case{"", "ingest.example", "https://ingest.example/v1/batch/gaytemzugu3doobz"},
           Case{"", "localhost:8080", "http://localhost:8080/v1/batch/gaytemzugu3doobz"},
           Case{"", "[::1]:443", "http://[::1]:443/v1/batch/gaytemzugu3doobz"},
           Case{"http://127.0.0.1:9/", "ingest.example", "http://127.0.0.1:9/v1/batch/gaytemzugu3doobz"},
           Case{"https://relay.example/base", "ingest.example", "https://relay.example/base/v1/batch/gaytemzugu3doobz"},
       }) {
    Config cfg = Desktop();
    testing::KeySpec spec;
    spec.host = c.host;
    cfg.key = testing::MintKey(spec);
    cfg.endpoint = c.endpoint;
    auto r = Build(cfg);
    ASSERT_EQ(r->off, "") << c.host;
    EXPECT_EQ(r->url, c.url);
  }
}

// Region is raised to upper case and language lowered, whatever the config holds. The operating
// system is expected literally, so this test passes on Linux only, while the architecture follows
// the machine.
TEST_F(ClientTest, DeviceFacts) {
  Config c = Desktop();
  c.region = "eu-West";
  c.lang = "EN-gb";
  auto r = Build(c);
  std::map<std::string, std::string> want = {{"rt", "cpp"},      {"class", "desktop"},
                                             {"region", "EU-WEST"}, {"lang", "en-gb"},
                                             {"os", "linux"},    {"arch", std::string(platform_info::Arch())}};
  // Compares the whole map, so an extra fact fails the test as much as a missing one.
  EXPECT_EQ(r->dev, want);
  c.kind = kServer;
  EXPECT_EQ(Build(c)->dev["class"], "server");
  // A command line program has no class of its own and is reported as "desktop".
  c.kind = kCLI;
  EXPECT_EQ(Build(c)->dev["class"], "desktop");
}

// Runs each source of consent through Start: the settings, the state file, the plan's rule for
// servers, and the lack of a terminal. The switches in force, whether the question is decided, the
// mode and the logged line are checked apart, because they do not follow from one another.
TEST_F(ClientTest, TheConsentInForce) {
  const std::string ask = "qeltanalytics: nothing is stored or sent until consent is given";
  // Expected only when a stored choice exists and is older than the plan; with no usable choice
  // the plain line above is written.
  const std::string rose =
      "qeltanalytics: the plan's consent_version rose, so the app asks again: nothing is stored or sent until consent "
      "is given";
  struct Case {
    const char* name;
    Kind kind;
    const char* plan;
    const char* state;  // null: no file
    std::optional<Consent> fixed;
    bool interactive;
    Consent consent;
    bool decided;
    // "decided" appears only when the settings fix the consent. A server that is decided by its
    // plan still has the mode "ask".
    const char* mode;
    std::string line;  // empty: no line beyond none
  };
  const char* v2 = kPlanV2;
  // The line depends on both switches being off, not on the question being open, so a stored
  // refusal and a CLI without a terminal are decided and still log it. A field of the wrong type
  // voids the whole file, hence the plain line and not the one about a risen version. The
  // distributed server's file holds a choice that would be current, so the undecided result shows
  // that it was not used.
  std::vector<Case> cases = {
      {"first start", kDesktop, v2, nullptr, {}, true, {}, false, "ask", ask},
      {"a current choice", kDesktop, v2, R"({"Chosen":true,"Usage":true,"Diagnostics":false,"Version":2})", {}, true,
       {true, false}, true, "ask", ""},
      {"a choice of version 1 under version 2", kDesktop, v2,
       R"({"Chosen":true,"Usage":true,"Diagnostics":true,"Version":1})", {}, true, {}, false, "ask", rose},
      {"keys in any case", kDesktop, v2, R"({"chosen":true,"USAGE":true,"diagnostics":true,"version":3})", {}, true,
       {true, true}, true, "ask", ""},
      {"a current choice of both off", kDesktop, v2, R"({"Chosen":true,"Version":2})", {}, true, {}, true, "ask", ask},
      {"version 0 counts as 1", kDesktop, R"({"qelt_analytics_plan": 1, "consent_version": 0})",
       R"({"Chosen":true,"Usage":true,"Version":1})", {}, true, {true, false}, true, "ask", ""},
      {"a malformed file counts as none", kDesktop, v2, R"({"Chosen":"yes","Usage":true,"Version":2})", {}, true, {},
       false, "ask", ask},
      {"fixed by the settings", kDesktop, v2, nullptr, Consent{false, true}, true, {false, true}, true, "decided", ""},
      {"a server of a plan not distributed", kServer, v2, nullptr, {}, true, {true, true}, true, "ask", ""},
      {"a distributed server asks", kServer, R"({"qelt_analytics_plan": 1, "distributed": true})", nullptr, {}, true,
       {}, false, "ask", ask},
      {"a server reads no state", kServer, R"({"qelt_analytics_plan": 1, "Distributed": true})",
       R"({"Chosen":true,"Usage":true,"Version":2})", {}, true, {}, false, "ask", ask},
      {"a CLI at a terminal asks", kCLI, v2, nullptr, {}, true, {}, false, "ask", ask},
      {"a CLI without a terminal has decided", kCLI, v2, nullptr, {}, false, {}, true, "ask", ask},
  };
  for (const Case& c : cases) {
    // A case without a state must not read the file of the case before it.
    fs::remove(dir_ / "state.json");
    if (c.state) WriteState(c.state);
    lines_.clear();
    interactive_ = c.interactive;
    Config cfg = Desktop();
    cfg.kind = c.kind;
    cfg.plan = c.plan;
    cfg.consent = c.fixed;
    auto client = Start(cfg, Fake());
    ASSERT_EQ(client->Off(), "") << c.name;
    EXPECT_EQ(client->ConsentState(), std::make_pair(c.consent, c.decided)) << c.name;
    EXPECT_EQ(client->record().mode, c.mode) << c.name;
    EXPECT_EQ(lines_, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.name;
    // A plan that says 0 is raised to 1, which is why a stored choice of version 1 is current
    // under it.
    EXPECT_GE(client->record().plan.consent_version, 1) << c.name;
  }
}

// An upper-case method word is dropped, "{id}" becomes ":id" and "{p...}" becomes "*". The entry
// with a lower-case method is not accepted but leaves an empty string, so later entries keep their
// positions in the plan.
TEST_F(ClientTest, RouteEntriesAreNormalisedInOrder) {
  Config c = Desktop();
  c.plan = R"({"qelt_analytics_plan": 1, "routes": ["GET /api/users/{id}", "post /a", "/files/{p...}"]})";
  auto r = Build(c);
  ASSERT_EQ(r->off, "");
  EXPECT_EQ(r->plan.templates, (std::vector<std::string>{"/api/users/:id", "", "/files/*"}));
}

// The unknown key "Extra" is skipped without spoiling the rest of the record.
TEST_F(ClientTest, TheStoredRecordIsRead) {
  WriteState(R"({"Chosen":true,"Usage":true,"Diagnostics":true,"Version":2,"Day":"2026-12-15","Week":"2026-12-14",
      "Month":"2026-12","First":"2026-11-30","Rel":"0.9.5","Env":"","Start":0,"Extra":1})");
  auto r = Build(Desktop());
  // Positional values, so the order must follow the fields of State; a field added in the middle
  // shifts the ones after it.
  State want{true, true, true, 2, "2026-12-15", "2026-12-14", "2026-12", "2026-11-30", "0.9.5", "", 0};
  EXPECT_EQ(r->st, want);
  EXPECT_EQ(r->started, std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  // The text must be a JSON object, and a time with a fraction is refused and not rounded.
  EXPECT_FALSE(ParseState("[]"));
  EXPECT_FALSE(ParseState(R"({"Start": 1.5})"));
  EXPECT_FALSE(ReadState((dir_ / "missing.json").string()));
  EXPECT_FALSE(ReadState(dir_.string()));  // a folder
}

TEST_F(ClientTest, AStartedClientClosesOnce) {
  auto client = Start(Desktop(), Fake());
  ASSERT_EQ(client->Off(), "");
  client->Close();
  client->Close();
  {
    // The flag is read under the record's lock, in a block of its own so that the lock is released
    // before the next client starts.
    std::lock_guard lock(client->record().mu);
    EXPECT_TRUE(client->record().done);
  }
  // Dropping a client that was never closed stops its task too.
  auto other = Start(Desktop(), Fake());
  other.reset();
}

// The folder does not exist, yet the reason is the key: the folder check that comes before it asks
// only for a name that is not empty.
TEST(BuiltIn, NoKeyUnlessTheBuildSetsOne) {
  // The default build carries no key: the client is then off with the "prefix" reason.
  if (!BuiltInKey().empty()) GTEST_SKIP() << "this build carries a key";
  Config c;
  c.key = std::string(BuiltInKey());
  c.kind = kDesktop;
  c.dir = "/nonexistent";
  c.plan = std::string(EmbeddedPlan());
  Seams s;
  // The environment is checked before the key, so a CI variable of the build machine would
  // otherwise give another reason.
  s.env = [](const std::string&) { return std::nullopt; };
  s.now = [] { return std::chrono::system_clock::time_point(); };
  EXPECT_EQ(Start(c, s)->Off(), "the app key is not valid (prefix)");
}

// Guards the plan compiled into the program: it must parse and be accepted as it is.
TEST(BuiltIn, TheEmbeddedPlanStartsAClient) {
  Config c;
  c.key = testing::MintKey({});
  c.kind = kDesktop;
  c.dir = ::testing::TempDir() + "/qelt-embedded";
  c.plan = std::string(EmbeddedPlan());
  Seams s;
  s.env = [](const std::string&) { return std::nullopt; };
  s.now = [] { return std::chrono::system_clock::time_point(); };
  auto client = Start(c, s);
  EXPECT_EQ(client->Off(), "");
  // Must be changed together with the embedded plan. Raising the version there makes stored
  // choices of a lower version outdated, so users are asked again.
  EXPECT_EQ(client->record().plan.consent_version, 2);
}

}  // namespace
}  // namespace orvy::qeltanalytics
