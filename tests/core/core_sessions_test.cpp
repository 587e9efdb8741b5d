// Core's stored sessions against config.json fixtures, the in-memory credential store and
// the fake service (for the sign-out and deletion requests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/platform_info.h"
#include "common/text.h"
#include "core/core.h"
#include "core/core_test_access.h"
#include "core/memory_credential_store.h"
#include "core/settings_files.h"
#include "core/temp_dir.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"

namespace orvy::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// The production fake is set up with this name, and the tests pass the same one to Login.
const std::string kDevice(platform_info::kDeviceName);

// A Core on a settings folder of its own, with a staging environment served by a second
// fake service, so that nothing ever leaves 127.0.0.1.
class CoreSessions : public ::testing::Test {
 protected:
  // The routes are built on the two services, so the services must be declared before them. The
  // settings folder is only named here, not created: the first save has to make it. Both services
  // know the same name and password, so a mix-up between environments shows in the server and
  // token.
  CoreSessions() : prod_routes_(prod_), staging_routes_(staging_) {
    folder_ = tmp_.path() / "cfg";
    prod_routes_.Configure([](auto& c) { c.device_name = kDevice; });
    prod_routes_.AddAccount("ann", "pw");
    staging_routes_.AddAccount("ann", "pw");
  }

  // Each call builds a new Core over the same folder and credential store, so a second call stands
  // for a restart of the program. The options hold `this`, so a Core must not outlive the fixture.
  std::unique_ptr<Core> make() {
    CoreOptions o;
    o.credentials = keyring_;
    // Every other variable reads as unset, which keeps the settings of the machine out of the
    // test. The folder is looked up at call time, so a test may change folder_ before it calls
    // make().
    o.getenv = [this](const char* name) -> const char* {
      return std::string_view(name) == "ORVY_CONFIG_DIR" ? folder_.c_str() : nullptr;
    };
    o.environments = {{"staging", staging_.url()}};
    return std::make_unique<Core>(std::move(o));
  }
  void writeConfig(const std::string& text) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "config.json") << text;
  }
  // The n-th REST request: the gateway a sign-in starts dials whenever it gets to it.
  static std::optional<fake::Request> WaitForRest(fake::FakeService& svc, size_t n) {
    // i walks over all requests while n counts down only the REST ones. With n = 1 and the
    // requests gateway, A, B: the gateway is skipped without touching n, A takes n to 0, and B is
    // returned. If no further request comes, the empty result ends the loop.
    for (size_t i = 0;; ++i) {
      auto r = svc.WaitForRequest(i);
      if (!r || (r->path() != "/api/v1/gateway" && n-- == 0)) return r;
    }
  }
  // Counts what has arrived so far and does not wait, so a test must first make sure that nothing
  // is still on its way.
  static size_t RestRequests(const fake::FakeService& svc) {
    size_t n = 0;
    for (const auto& r : svc.Requests()) n += r.path() != "/api/v1/gateway";
    return n;
  }
  // A file that is absent or can't be read gives a null value, and one that doesn't parse gives a
  // discarded value instead of an exception. Neither is an object.
  json config() {
    auto bytes = ReadSettingsFile(folder_ / "config.json");
    return bytes.ok() && *bytes ? json::parse(**bytes, nullptr, false) : json();
  }
  // A fixture text with the two servers put in.
  std::string fixture(std::string text) {
    // The search starts over after each replacement until the key is gone, so a text may name a
    // server several times. It ends because the addresses put in don't contain the keys.
    for (auto [key, value] : {std::pair<std::string, std::string>{"$PROD", prod_.url()}, {"$STAGING", staging_.url()}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  }

  orvy::testing::TempDir tmp_;
  fs::path folder_;
  std::shared_ptr<MemoryCredentialStore> keyring_ = std::make_shared<MemoryCredentialStore>();
  fake::FakeService prod_, staging_;
  fake::SignInRoutes prod_routes_, staging_routes_;
};

TEST_F(CoreSessions, LoadsConfigFixtures) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> keyring;
    std::string env, base, token;  // the state after LoadConfig
    std::string prodServer, prodToken;  // the production session, current or held aside
  };
  // The top-level server_url belongs to production even when staging is current. Staging's address
  // comes from the environment table in the options, not from the file; the file's entry only
  // decides whether the stored token still belongs to that server.
  const Case cases[] = {
      {"production with its token in the store", R"({"server_url":"$PROD"})", {{"production", "tp"}},
       "production", "$PROD", "tp", "$PROD", "tp"},
      {"one trailing slash is cut", R"({"server_url":"$PROD/"})", {}, "production", "$PROD", "", "$PROD", ""},
      {"staging without its entry", R"({"server_url":"$PROD","environment":"staging"})", {{"production", "tp"}},
       "staging", "$STAGING", "", "$PROD", "tp"},
      {"staging on another server loses its token",
       R"({"server_url":"$PROD","environment":"staging","tests":{"staging":{"server_url":"https://elsewhere.example"}}})",
       {{"staging", "ts"}}, "staging", "$STAGING", "", "$PROD", ""},
      {"staging signed in", R"({"server_url":"$PROD","environment":"staging","tests":{"staging":{"server_url":"$STAGING"}}})",
       {{"staging", "ts"}, {"production", "tp"}}, "staging", "$STAGING", "ts", "$PROD", "tp"},
      {"unknown environment loads as production", R"({"server_url":"$PROD","environment":"qa","tests":{"qa":{"server_url":"https://qa.example"}}})",
       {{"production", "tp"}}, "production", "$PROD", "tp", "$PROD", "tp"},
      {"older form with tokens", R"({"server_url":"$PROD","token":"old-p","tests":{"staging":{"server_url":"$STAGING","token":"old-s"}}})",
       {}, "production", "$PROD", "old-p", "$PROD", "old-p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading and switching write to the folder and the store, so each row starts with both empty.
    fs::remove_all(folder_);
    // The store must be replaced before make(), which hands the current pointer to the new Core.
    keyring_ = std::make_shared<MemoryCredentialStore>();
    for (const auto& [env, token] : c.keyring) keyring_->setItem(env, token);
    writeConfig(fixture(c.file));
    auto core = make();
    LoadedConfig loaded = core->LoadConfig();
    // The expected values go through fixture() too, since the ports of the fakes are known only at
    // run time.
    EXPECT_EQ(loaded.base_url, fixture(c.base));
    EXPECT_EQ(loaded.has_token, !c.token.empty());
    EXPECT_EQ(core->Environment(), c.env);
    EXPECT_EQ(core->BaseURL(), fixture(c.base));
    // The production session, wherever it sits, comes back on a switch.
    auto back = core->SwitchEnvironment("production");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(core->BaseURL(), fixture(c.prodServer));
    EXPECT_EQ(*back, !c.prodToken.empty());
    // Indexing yields an empty text for a missing entry, so a row without a production token
    // compares equal to "".
    EXPECT_EQ(keyring_->items()["production"], c.prodToken);
  }
}

TEST_F(CoreSessions, OlderFormMovesTokensIntoTheStore) {
  writeConfig(fixture(R"({"server_url":"$PROD","token":"old-p","tests":{"staging":{"server_url":"$STAGING","token":"old-s"}}})"));
  auto core = make();
  // No save is asked for here: loading alone must move the tokens and rewrite the file.
  EXPECT_TRUE(core->LoadConfig().has_token);
  EXPECT_EQ(keyring_->items(), (std::map<std::string, std::string>{{"production", "old-p"}, {"staging", "old-s"}}));
  json file = config();
  EXPECT_FALSE(file.contains("token")) << file;
  EXPECT_FALSE(file["tests"]["staging"].contains("token")) << file;
  EXPECT_EQ(file["tests"]["staging"]["server_url"], staging_.url());
}

TEST_F(CoreSessions, OlderFormKeepsTokensWhenTheStoreIsMissing) {
  std::string text = fixture(R"({"server_url":"$PROD","token":"old-p"})");
  writeConfig(text);
  // With the store gone, the file holds the only copy of the token. Rewriting it without the token
  // would sign the user out at the next start.
  keyring_->setUnavailable(true);
  auto core = make();
  EXPECT_TRUE(core->LoadConfig().has_token);
  EXPECT_EQ(config()["token"], "old-p");
}

TEST_F(CoreSessions, UnreadableFilesCountAsAbsent) {
  auto core = make();
  writeConfig(fixture(R"({"server_url":"$PROD"})"));
  core->LoadConfig();
  // One Core reads all the broken texts in turn: empty, cut off, not an object, a wrong type and
  // bytes that are not UTF-8. The good file loaded before gives it a state that a failed load
  // could spoil.
  for (std::string broken : {"", "{", "[1,2]", R"({"server_url":7})", "\xff\xfe"}) {
    writeConfig(broken);
    LoadedConfig loaded = core->LoadConfig();
    EXPECT_EQ(loaded.base_url, "") << broken;
    EXPECT_FALSE(loaded.has_token);
    EXPECT_EQ(core->BaseURL(), prod_.url()) << "the state must stay as it was";
  }
  fs::remove(folder_ / "config.json");
  // A folder in the file's place exists but can't be read as a file, which is a different failure
  // from a missing one.
  fs::create_directory(folder_ / "config.json");
  EXPECT_EQ(core->LoadConfig().base_url, "");
}

TEST_F(CoreSessions, UnknownEnvironmentTableEntriesAreWrittenBackUnchanged) {
  writeConfig(fixture(R"({"server_url":"$PROD","environment":"qa","tests":{"qa":{"server_url":"https://qa.example"}}})"));
  auto core = make();
  core->LoadConfig();
  // Signing out is used here for the save it causes. With no token in this session there is
  // nothing to send to the service.
  core->Logout();
  json file = config();
  EXPECT_EQ(file["tests"]["qa"]["server_url"], "https://qa.example");
  // The unknown name loaded as production, and production is written by leaving the key out.
  EXPECT_FALSE(file.contains("environment"));
}

TEST_F(CoreSessions, SwitchingThereAndBack) {
  auto core = make();
  ASSERT_FALSE(core->Login(prod_.url(), "ann", "pw", kDevice).error);
  std::string prodToken = keyring_->items().at("production");

  // The sign-in has started the gateway; without this check, the later one that the switch stops
  // it would prove nothing.
  EXPECT_TRUE(CoreTestAccess::GatewayStarted(*core));
  auto r = core->SwitchEnvironment("staging");
  ASSERT_TRUE(r.ok());
  // The result tells whether the environment switched to has a token. Staging has had no sign-in
  // yet.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(CoreTestAccess::GatewayStarted(*core)) << "a switch stops the gateway";
  EXPECT_EQ(core->BaseURL(), staging_.url());
  ASSERT_FALSE(core->Login(staging_.url(), "ann", "pw", kDevice).error);
  std::string stagingToken = keyring_->items().at("staging");

  r = core->SwitchEnvironment("production");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(core->BaseURL(), prod_.url());
  EXPECT_EQ(core->Environment(), "production");
  json file = config();
  EXPECT_EQ(file["server_url"], prod_.url());
  EXPECT_EQ(file["tests"]["staging"]["server_url"], staging_.url());
  EXPECT_FALSE(file.contains("environment"));
  // Tokens are filed under the environment's name, so the second sign-in must not overwrite the
  // first.
  EXPECT_EQ(keyring_->items(), (std::map<std::string, std::string>{{"production", prodToken}, {"staging", stagingToken}}));

  // A fresh run comes back to the same place.
  auto next = make();
  EXPECT_TRUE(next->LoadConfig().has_token);
  EXPECT_EQ(next->BaseURL(), prod_.url());
}

TEST_F(CoreSessions, SwitchToTheSameNameStillSaves) {
  auto core = make();
  ASSERT_FALSE(core->Login(prod_.url(), "ann", "pw", kDevice).error);
  // With the file removed, finding it again below proves that the switch wrote it, rather than the
  // sign-in before.
  fs::remove(folder_ / "config.json");
  auto r = core->SwitchEnvironment("production");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(CoreTestAccess::GatewayStarted(*core)) << "also to the same name";
  EXPECT_EQ(core->BaseURL(), prod_.url());
  EXPECT_EQ(config()["server_url"], prod_.url());
}

TEST_F(CoreSessions, SwitchToAnUnknownName) {
  auto core = make();
  // Names are compared exactly, so an empty one or one with a capital is unknown. The name with a
  // quote in it checks that the error text escapes it.
  for (std::string name : {"qa", "", "Production", "stag\"ing"}) {
    auto r = core->SwitchEnvironment(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "unknown environment " + Quote(name));
  }
  // A refused switch saves nothing, not even the unchanged state.
  EXPECT_FALSE(fs::exists(folder_ / "config.json"));
}

TEST_F(CoreSessions, LogoutClearsOnlyTheCurrentSession) {
  auto core = make();
  ASSERT_FALSE(core->Login(prod_.url(), "ann", "pw", kDevice).error);
  ASSERT_TRUE(core->SwitchEnvironment("staging").ok());
  ASSERT_FALSE(core->Login(staging_.url(), "ann", "pw", kDevice).error);
  std::string stagingToken = keyring_->items().at("staging");
  // Drops the sign-in's own requests, so that request 0 below is the sign-out.
  staging_.ClearRequests();

  core->Logout();
  EXPECT_FALSE(CoreTestAccess::GatewayStarted(*core));
  // Staging's server is known from the environment table, while production's is known only from
  // the sign-in and goes with it.
  EXPECT_EQ(core->BaseURL(), staging_.url()) << "staging keeps its server";
  // The sign-out request carries the old token; nobody waits for it, the test does.
  auto req = WaitForRest(staging_, 0);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/api/v1/auth/logout");
  EXPECT_EQ(*req->header("Authorization"), "Bearer " + stagingToken);
  EXPECT_EQ(keyring_->items().count("staging"), 0u);
  EXPECT_EQ(keyring_->items().count("production"), 1u) << "the production session stays";

  ASSERT_TRUE(core->SwitchEnvironment("production").ok());
  EXPECT_EQ(core->BaseURL(), prod_.url());
  // Clears the earlier production requests, so the count at the end covers only the sign-outs.
  prod_.ClearRequests();
  core->Logout();
  EXPECT_EQ(core->BaseURL(), "") << "production keeps no server";
  ASSERT_TRUE(WaitForRest(prod_, 0).has_value());

  // Without a token nothing is sent.
  core->Logout();
  core.reset();  // waits for any sign-out still on its way
  // Two sign-outs ran in production, but only the first had a token to send. The count is final
  // because Core has been destroyed by now.
  EXPECT_EQ(RestRequests(prod_), 1u);
}

TEST_F(CoreSessions, DeleteAccount) {
  auto core = make();
  ASSERT_FALSE(core->Login(prod_.url(), "ann", "pw", kDevice).error);
  prod_.ClearRequests();

  Status wrong = core->DeleteAccount("nope");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "wrong password");
  // The service's own answer must stay attached to the error, so that callers can tell the cases
  // apart by code and not by text.
  ASSERT_NE(wrong.error().api(), nullptr);
  EXPECT_EQ(wrong.error().api()->code, "wrong_password");
  EXPECT_EQ(core->BaseURL(), prod_.url()) << "the session stays";
  EXPECT_EQ(keyring_->items().size(), 1u);

  EXPECT_TRUE(CoreTestAccess::GatewayStarted(*core)) << "a failed deletion keeps the gateway";
  ASSERT_TRUE(core->DeleteAccount("pw").ok());
  EXPECT_FALSE(CoreTestAccess::GatewayStarted(*core));
  EXPECT_EQ(core->BaseURL(), "");
  EXPECT_TRUE(keyring_->items().empty());
  // Waits for background requests, so that a stray sign-out would already be in the list checked
  // below.
  core.reset();
  EXPECT_EQ(prod_routes_.Deleted(), std::vector<std::string>{"ann"});
  // Once the account is deleted, its token has nothing left to sign out of, so no such request may
  // follow.
  for (const auto& r : prod_.Requests()) EXPECT_NE(r.target, "/api/v1/auth/logout");
}

TEST_F(CoreSessions, SignInWhileStagingHoldsUntilTheNextLoad) {
  auto core = make();
  ASSERT_TRUE(core->SwitchEnvironment("staging").ok());
  ASSERT_FALSE(core->Login(prod_.url(), "ann", "pw", kDevice).error);
  EXPECT_EQ(core->BaseURL(), prod_.url());
  // The session is filed under the current environment, staging, although its server is
  // production's.
  EXPECT_EQ(config()["tests"]["staging"]["server_url"], prod_.url());
  EXPECT_EQ(keyring_->items().count("staging"), 1u);

  auto next = make();
  // The saved server differs from the one the table gives for staging, so the load drops the token
  // and returns to the table's address.
  EXPECT_FALSE(next->LoadConfig().has_token);
  EXPECT_EQ(next->BaseURL(), staging_.url());
}

TEST_F(CoreSessions, FirstSaveMakesAPrivateFolder) {
  // Two levels are missing, so the save has to create the parent as well.
  folder_ = tmp_.path() / "new" / "deeper";
  auto core = make();
  ASSERT_FALSE(core->Login(prod_.url(), "ann", "pw", kDevice).error);
  struct stat st;
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  // The mask cuts off the file type bits and leaves the permissions: the owner alone may enter the
  // folder and read the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Saves from several threads never mix, and the file ends with the newest state.
TEST_F(CoreSessions, ConcurrentSavesLeaveTheNewestState) {
  auto core = make();
  ASSERT_FALSE(core->Login(prod_.url(), "ann", "pw", kDevice).error);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Adding t makes neighbouring threads ask for opposite environments at the same step, so
      // nearly every save competes with a different state. In all, 160 switches run.
      for (int i = 0; i < 40; ++i) (void)core->SwitchEnvironment((i + t) % 2 == 0 ? "staging" : "production");
    });
  }
  for (auto& t : threads) t.join();
  json file = config();
  ASSERT_TRUE(file.is_object());
  // Which switch comes last is not fixed, so the file is compared with what Core holds. A missing
  // key means production.
  EXPECT_EQ(file.value("environment", "production"), core->Environment());
  EXPECT_EQ(file["server_url"], prod_.url());
  EXPECT_EQ(keyring_->items().count("production"), 1u) << "the production token survives every switch";
}

TEST_F(CoreSessions, ByteStores) {
  auto core = make();
  EXPECT_FALSE(core->LoadVoiceSettings().has_value());
  EXPECT_FALSE(core->LoadAppPrefs().has_value());
  // The two stores get different texts, so a mix-up between them would show. Each text must come
  // back byte for byte.
  core->SaveVoiceSettings(R"({"noise":"strong"})");
  core->SaveAppPrefs(R"({"auto_update":true})");
  EXPECT_EQ(core->LoadVoiceSettings(), R"({"noise":"strong"})");
  EXPECT_EQ(core->LoadAppPrefs(), R"({"auto_update":true})");
}

TEST_F(CoreSessions, EnvironmentNames) {
  auto core = make();
  EXPECT_EQ(core->Environment(), "production");
  EXPECT_EQ(core->TestEnvironments(), std::vector<std::string>{"staging"});
  EXPECT_EQ(core->EnvironmentServer("staging"), staging_.url());
  // Only test environments have a fixed server; production and unknown names both give an empty
  // text.
  EXPECT_EQ(core->EnvironmentServer("production"), "");
  EXPECT_EQ(core->EnvironmentServer("qa"), "");
}

}  // namespace
}  // namespace orvy::core
