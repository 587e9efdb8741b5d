// Quitting while page work runs that could take hours: the quit returns all the same, and
// the work was either told to give up or left behind. The bounds below are generous: they
// tell a quit that returns from one that hangs, not how fast it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "platform/worker_pool.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ShellRun;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;

// The page's call on a thread of its own, as the page waits for it.
std::future<ordered_json> CallLater(ShellRun& run, std::string op, ordered_json args) {
  return std::async(std::launch::async, [&run, op = std::move(op), args = std::move(args)] { return run.Call(op, args); });
}

// Quits as the user does; fails the test when the quit has not returned within the bound.
::testing::AssertionResult QuitReturns(ShellRun& run) {
  auto quit = std::async(std::launch::async, [&run] { return run.Quit(); });
  if (quit.wait_for(kBound) != std::future_status::ready) return ::testing::AssertionFailure() << "the quit hangs";
  int status = quit.get();
  if (status != 0) return ::testing::AssertionFailure() << "exit status " << status;
  return ::testing::AssertionSuccess();
}

TEST(Quit, ASignUpCheckOfFortyBitsGivesUp) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.Configure([](auto& c) {
    c.proof_bits = 40;
    c.challenge = "about a day of hashing";
  });
  ShellRun run({});
  auto signup = CallLater(run, "Register", {service.url(), {{"username", "new"}, {"password", "pw"}}});
  ASSERT_TRUE(service.WaitForRequest(0).has_value()) << "the check never started";
  const size_t left = platform::WorkerPool::LeftBehind();

  ASSERT_TRUE(QuitReturns(run));
  ASSERT_EQ(signup.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(signup.get()["error"]["message"], "the sign-up check was stopped: canceled");
  EXPECT_EQ(platform::WorkerPool::LeftBehind(), left) << "it gave up within the grace; nothing was left behind";
  EXPECT_EQ(service.Requests().size(), 1u) << "nothing was signed up";
}

TEST(Quit, SettingsFilesThatAreFIFOsAreNotWaitedFor) {
  orvy::testing::TempDir tmp;
  fs::path dir = tmp.path() / "cfg";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  for (const char* name : {"config.json", "voice.json", "app.json"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
  }
  ::testing::internal::CaptureStderr();
  {
    ShellRun run({}, {{"ORVY_CONFIG_DIR", dir.string()}});
    ASSERT_NE(run.window(), nullptr) << "start-up (which reads app.json) went through";
    auto boot = CallLater(run, "Boot", ordered_json::array());
    ASSERT_EQ(boot.wait_for(kBound), std::future_status::ready);
    ordered_json b = boot.get()["result"];
    EXPECT_EQ(b["server_url"], "");
    EXPECT_EQ(b["has_token"], false);
    EXPECT_TRUE(QuitReturns(run));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("config: ignoring " + (dir / "config.json").string() + ": not a regular file\n"),
            std::string::npos)
      << log;
}

TEST(Quit, TenThousandSessionsMovingIntoASlowKeyringAreLeftBehind) {
  orvy::testing::TempDir tmp;
  fs::path dir = tmp.path() / "cfg";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  // The older form, with every test session's token still in the file.
  ordered_json tests = ordered_json::object();
  for (int i = 0; i < 10000; ++i) {
    tests["t" + std::to_string(i)] = {{"server_url", "https://t.example"}, {"token", "tok-" + std::to_string(i)}};
  }
  std::ofstream(dir / "config.json") << ordered_json{{"server_url", "https://p.example"}, {"tests", tests}}.dump();
  ::chmod((dir / "config.json").c_str(), 0600);

  ShellRun run({}, {{"ORVY_CONFIG_DIR", dir.string()}});
  run.keyring().setDelay(10ms);  // 10,000 items: well over a minute
  const size_t left = platform::WorkerPool::LeftBehind();
  auto boot = CallLater(run, "Boot", ordered_json::array());
  for (int i = 0; i < 6000 && run.keyring().items().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(run.keyring().items().empty()) << "the move never began";

  ASSERT_TRUE(QuitReturns(run));
  EXPECT_EQ(boot.wait_for(0s), std::future_status::timeout) << "the move still runs";
  EXPECT_EQ(platform::WorkerPool::LeftBehind(), left + 1);

  // The work left behind goes on and loses nothing: every token ends in the keyring, and
  // only then does the file lose its tokens.
  EXPECT_NE(run.keyring().items().size(), 10000u);
  run.keyring().setDelay(0ms);
  ASSERT_EQ(boot.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(boot.get()["result"]["server_url"], "https://p.example");
  EXPECT_EQ(run.keyring().items().size(), 10000u);
  std::ifstream in(dir / "config.json");
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file.find("\"token\""), std::string::npos);
  for (int i = 0; i < 6000 && platform::WorkerPool::LeftBehind() != left; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(platform::WorkerPool::LeftBehind(), left) << "the thread left behind ended with its work";
}

}  // namespace
}  // namespace orvy::shell
