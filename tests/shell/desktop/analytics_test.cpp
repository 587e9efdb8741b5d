// The run's analytics client as the shell starts and feeds it: its settings, the test items'
// switch, the page's operations, and focus, launch mode and shutdown reaching the real
// client, which posts to a recording transport on the test's clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/qeltanalytics/harness.h"
#include "internal/qeltanalytics/seal.h"
#include "shell/desktop/analytics.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

namespace fs = std::filesystem;
namespace qa = qeltanalytics;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::ShellRun;

Getenv EnvFrom(const std::map<std::string, std::string>& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// A working client: a valid key, the embedded plan, the folder given; posts land in `http`,
// the clock is `now_ns`.
struct Bench {
  std::shared_ptr<qa::testing::ScriptedTransport> http = std::make_shared<qa::testing::ScriptedTransport>();
  std::atomic<int64_t> now_ns{qa::testing::kStart * 1'000'000'000};

  qa::Config Config(const std::string& dir) {
    qa::Config c;
    c.key = qa::testing::MintKey({});
    c.release = "0.9.6";
    c.kind = qa::kDesktop;
    c.plan = std::string(qa::EmbeddedPlan());
    c.dir = dir;
    return c;
  }
  qa::Seams Seams() {
    qa::Seams s;
    s.now = [this] { return qa::Time(std::chrono::nanoseconds(now_ns.load())); };
    s.uniform = [] { return 0.5; };
    s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    s.interactive = [] { return false; };
    s.http = http;
    return s;
  }
  // The items of every post so far, "ago" left out.
  std::vector<nlohmann::json> Items() {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& post : http->Posts()) {
      for (nlohmann::json m : post["items"]) {
        m.erase("ago");
        out.push_back(std::move(m));
      }
    }
    return out;
  }
};

// Waits (bounded) for the client's one-second tick to have done something.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(AnalyticsSetup, TheFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string dir;
  } cases[] = {
      {{{"ORVY_CONFIG_DIR", "/srv/o"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}}, "/srv/o/analytics"},
      {{{"ORVY_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}}, "/x/orvy/analytics"},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.config/orvy/analytics"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/orvy/analytics"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AnalyticsDir(EnvFrom(c.env)), c.dir) << c.dir;
}

TEST(AnalyticsSetup, ThisBuildsSettings) {
  std::map<std::string, std::string> env{{"ORVY_CONFIG_DIR", "/srv/o"}};
  qa::Config c = AnalyticsConfig(EnvFrom(env));
  EXPECT_EQ(c.key, qa::BuiltInKey());
  EXPECT_EQ(c.release, "0.9.6");
  EXPECT_EQ(c.kind, qa::kDesktop);
  EXPECT_EQ(c.plan, qa::EmbeddedPlan());
  EXPECT_EQ(c.dir, "/srv/o/analytics");
  EXPECT_FALSE(c.consent.has_value());
  EXPECT_FALSE(c.debug);
  EXPECT_TRUE(c.endpoint.empty());
}

TEST(AnalyticsSetup, TestItemsOnlyForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"2", false}, {"1x", false}, {" 1", false}, {"", false}, {"true", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    orvy::testing::TempDir dir;
    std::map<std::string, std::string> env;
    if (value) env["ANALYTICS_TEST"] = *value;
    Bench bench;
    int tests = 0;
    std::shared_ptr<Analytics> a = StartAnalytics(EnvFrom(env), bench.Config(dir.path().string()), bench.Seams(),
                                                  [&tests](qa::Client&) { ++tests; });
    EXPECT_EQ(tests, on ? 1 : 0);
    ordered_json page = a->PageStart();
    EXPECT_EQ(page["release"], "0.9.6");
    EXPECT_EQ(page["key"], qa::testing::MintKey({}));
    EXPECT_EQ(page["plan"], qa::EmbeddedPlan());
    EXPECT_EQ(page.contains("test"), on);
    if (on) {
      EXPECT_EQ(page["test"], "1");
    }
    a->Close();
  }
}

// The engine's counter and reporter hooks hand their JSON properties over as they are.
TEST(AnalyticsSetup, EventsAndLogLinesReachTheClient) {
  orvy::testing::TempDir dir;
  std::map<std::string, std::string> env;
  Bench bench;
  qa::Config config = bench.Config(dir.path().string());
  config.consent = qa::Consent{true, true};
  std::shared_ptr<Analytics> a = StartAnalytics(EnvFrom(env), std::move(config), bench.Seams());
  a->Event("app_opened", {{"platform", "linux"}});
  a->Event("app_opened", ordered_json::array());  // not an object: no properties
  a->Log(9, "share.cut", {{"from_kbps", 900}, {"limit", "uplink"}});
  a->Close();
  std::vector<nlohmann::json> events, logs;
  for (const nlohmann::json& m : bench.Items()) {
    if (m["k"] == "event") events.push_back(m);
    if (m["k"] == "log") logs.push_back(m);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["p"], nlohmann::json({{"platform", "linux"}}));
  EXPECT_EQ(events[1]["p"], nlohmann::json::object());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["key"], "share.cut");
  EXPECT_EQ(logs[0]["lvl"], "fatal");  // levels above 4 are clamped
  EXPECT_FALSE(logs[0]["x"].get<std::string>().empty());
}

// The page's four operations on the real client, in the shell.
TEST(AnalyticsPage, ConsentForwardAndStart) {
  Bench bench;
  std::shared_ptr<Analytics> analytics;
  ShellRun run({}, {}, {}, [&](Launch& launch) {
    std::string dir = launch.getenv("ORVY_CONFIG_DIR") + std::string("/analytics");
    analytics = StartAnalytics(launch.getenv, bench.Config(dir), bench.Seams());
    launch.deps.analytics = analytics;
  });
  std::string dir = run.config_dir() + "/analytics";
  EXPECT_EQ(run.Call("AnalyticsConsent").dump(),
            R"({"result":{"available":true,"ask":true,"usage":false,"diagnostics":false}})");
  EXPECT_FALSE(fs::exists(dir)) << "nothing is stored before the user chooses";

  EXPECT_EQ(run.Call("AnalyticsSetConsent", {true, false}).dump(), R"({"result":null})");
  EXPECT_EQ(run.Call("AnalyticsConsent").dump(),
            R"({"result":{"available":true,"ask":false,"usage":true,"diagnostics":false}})");
  std::ifstream in(dir + "/state.json");
  nlohmann::json st = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(st["Chosen"], true);
  EXPECT_EQ(st["Usage"], true);
  EXPECT_EQ(st["Diagnostics"], false);
  EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(run.Call("AnalyticsSetConsent", {true})["error"]["message"], "AnalyticsSetConsent takes 2 arguments, not 1");

  EXPECT_EQ(run.Call("AnalyticsForward", {"[]"}).dump(), R"({"result":null})");
  EXPECT_TRUE(run.Call("AnalyticsForward", {R"({"k": "event"})"}).contains("error"));

  ordered_json start = run.Call("AnalyticsStart")["result"];
  EXPECT_EQ(start["release"], "0.9.6");
  EXPECT_EQ(start["plan"], qa::EmbeddedPlan());
  EXPECT_FALSE(start.contains("test"));
}

// The diagnostics bundle through the page's operation and the real client: one share
// posted at once, sealed, the account's names gone and the window's numbers as written.
TEST(AnalyticsPage, DiagnosticsShare) {
  Bench bench;
  qa::testing::Recipient service;
  ShellRun run({}, {}, {}, [&](Launch& launch) {
    qa::Config c = bench.Config(launch.getenv("ORVY_CONFIG_DIR") + std::string("/analytics"));
    qa::testing::KeySpec spec;
    spec.pub = service.app.pub;
    c.key = qa::testing::MintKey(spec);
    launch.deps.analytics = StartAnalytics(launch.getenv, std::move(c), bench.Seams());
  });
  EXPECT_EQ(run.Call("DiagnosticsAvailable").dump(), R"({"result":true})");
  std::string front = R"({"me": {"id": "42", "username": "quillo", "name": "Quill Oakes"},
                          "window": {"ratio": 1.50, "serial": 123456789012345678901234567890, "who": "Quillo"}})";
  ordered_json answer = run.Call("DiagnosticsShare", {front, false, "it broke"});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  std::string id = answer["result"];
  EXPECT_EQ(id.size(), 32u);

  std::vector<nlohmann::json> posts = bench.http->Posts();
  ASSERT_EQ(posts.size(), 1u);
  const nlohmann::json& item = posts[0]["items"][0];
  EXPECT_EQ(item["k"], "share");
  EXPECT_EQ(item["id"], id);
  auto opened = service.Open(item["x"], qa::SealAad("detail", "share", id, service.app.skid));
  ASSERT_TRUE(opened);
  std::string detail =
      opened->encoding == qa::kDeflatedJson ? qa::testing::Inflate(opened->payload) : opened->payload;
  EXPECT_NE(detail.find(R"("window":{"ratio":1.50,"serial":123456789012345678901234567890,"who":"<name>"})"),
            std::string::npos);
  EXPECT_EQ(detail.find("quillo"), std::string::npos);
  EXPECT_EQ(detail.find("Oakes"), std::string::npos);
  nlohmann::json d = nlohmann::json::parse(detail);
  EXPECT_EQ(d["message"], "it broke");
  EXPECT_EQ(d["from"], "");
  EXPECT_EQ(d["data"]["app"]["version"], "0.9.6");
  EXPECT_EQ(d["data"]["system"]["os"], "Linux");

  EXPECT_EQ(run.Call("DiagnosticsShare", {"not json", false, ""}).dump(),
            R"({"error":{"message":"diagnostics: failed"}})");
}

// This build carries no key: the client is off, offers nothing and asks nothing.
TEST(AnalyticsPage, WithoutABuiltInKeyNothingIsOffered) {
  if (!qa::BuiltInKey().empty()) GTEST_SKIP() << "this build carries a key";
  ShellRun run({}, {}, {}, [](Launch& launch) { launch.deps.analytics = nullptr; });
  EXPECT_EQ(run.Call("AnalyticsConsent").dump(),
            R"({"result":{"available":false,"ask":false,"usage":false,"diagnostics":false}})");
  EXPECT_EQ(run.Call("AnalyticsSetConsent", {true, true}).dump(), R"({"result":null})");
  EXPECT_FALSE(fs::exists(run.config_dir() + "/analytics"));
  EXPECT_EQ(run.Quit(), 0);
}

// Launch mode, focus and shutdown reach the real client: a launch the user did not ask for
// starts idle, so its session ends 30 minutes on at the mark; focus starts one again and
// blur marks the idle time; the shutdown's Close ends the session and delivers it.
TEST(AnalyticsPage, LaunchModeFocusAndShutdownReachTheClient) {
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "--start=hidden" : "no launch mode");
    Bench bench;
    std::shared_ptr<Analytics> analytics;
    std::string dir;
    std::vector<std::string> args;
    if (hidden) args.push_back("--start=hidden");
    ShellRun run(args, {}, {}, [&](Launch& launch) {
      dir = launch.getenv("ORVY_CONFIG_DIR") + std::string("/analytics");
      // The user allowed usage in an earlier run.
      fs::create_directories(dir);
      std::ofstream(dir + "/state.json") << R"({"Chosen": true, "Usage": true, "Diagnostics": false, "Version": 2,
        "Day": "", "Week": "", "Month": "", "First": "", "Rel": "0.9.6", "Env": "", "Start": 0})";
      analytics = StartAnalytics(launch.getenv, bench.Config(dir), bench.Seams());
      launch.deps.analytics = analytics;
    });
    const std::string session = dir + "/session.json";
    ASSERT_TRUE(fs::exists(session)) << "usage counting starts a session at start-up";

    bench.now_ns += std::chrono::nanoseconds(30min).count();
    if (hidden) {
      EXPECT_TRUE(Eventually([&] { return !fs::exists(session); })) << "ended at the launch's idle mark";
      run.window()->Simulate(platform::WindowEvent::focus);
      EXPECT_TRUE(fs::exists(session)) << "focus starts a session";
    } else {
      // A few ticks on the new time change nothing: the app is not idle.
      std::this_thread::sleep_for(2500ms);
      EXPECT_TRUE(fs::exists(session));
    }
    run.window()->Simulate(platform::WindowEvent::blur);
    bench.now_ns += std::chrono::nanoseconds(10s).count();
    EXPECT_TRUE(fs::exists(session)) << "blur only marks the time";
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_FALSE(fs::exists(session)) << "Close ended the session";

    std::vector<std::string> seen;
    for (const nlohmann::json& m : bench.Items()) {
      if (m["k"] == "session") seen.push_back(m["s"].get<std::string>() + (m.contains("d") ? " " + m["d"].get<std::string>() : ""));
    }
    if (hidden) {
      EXPECT_EQ(seen, (std::vector<std::string>{"start", "end <10s", "start", "end 10-60s"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"start", "end 30m-2h"}));
    }
    // Closed: nothing more is taken.
    size_t posts = bench.http->Posts().size();
    analytics->Event("app_opened", {{"platform", "linux"}});
    analytics->Close();
    EXPECT_EQ(bench.http->Posts().size(), posts);
  }
}

}  // namespace
}  // namespace orvy::shell
