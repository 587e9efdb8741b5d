// The shell on the real desktop under a display: our page boots through the bridge with the
// link of the launch, a person signs in through its form (xdotool types), the page then shows
// the community's first channel and sends what the person writes there, closing hides the
// window, a second launch shows it again, and SIGTERM runs the shutdown order once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "fake_service/community_routes.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "platform/gui_helpers.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using platform::Shell;
using testing::Journal;

// Our visible window titled "Orvy" (other tests may show windows of that title).
std::string OurWindow() {
  return Shell("xdotool search --all --onlyvisible --pid " + std::to_string(getpid()) +
            " --name '^Orvy$' 2>/dev/null | head -1");
}

// The page's calls as the bridge carried them, and their answers.
class PageCalls {
 public:
  void Add(const std::string& op, const Result<std::string>& r) {
    std::lock_guard lock(mu_);
    calls_.push_back({op, r.ok() ? *r : "error: " + r.error().text()});
    cv_.notify_all();
  }
  // The answer of the first call of `op`; "" after 60 s without one.
  std::string Await(const std::string& op) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& [o, answer] : calls_) {
        if (o == op) {
          found = answer;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Polls a condition for up to 30 s.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ShellGui, BootSignInChatCloseSecondLaunchAndSigterm) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  fake::CommunityRoutes community(service, routes);
  community.AddGuild("2001", "Crew");
  community.AddChannel("2001", "3001", "general");
  community.Say("3001", "orla", "hello there");

  char* argv[] = {const_cast<char*>("shell_gui_test"), nullptr};
  platform::InstanceClaim claim =
      platform::ClaimInstance("se.quillmoor.orvy.test.shell" + std::to_string(getpid()), 1, argv);
  ASSERT_FALSE(claim.forwarded);
  orvy::testing::TempDir dir;
  std::map<std::string, std::string> env{{"ORVY_CONFIG_DIR", dir.path().string()}};
  Journal journal;
  PageCalls calls;
  App* app = nullptr;

  Launch launch = testing::StandInLaunch(env, journal);
  launch.args = {"orvy://app/42"};
  launch.instance = claim.instance;
  launch.on_app = [&](App& a) { app = &a; };
  launch.make_desktop = [&](std::shared_ptr<platform::Instance> instance, platform::AppOptions o) {
    auto inner = std::move(o.service);
    o.service = [&calls, inner](const std::string& op, const ordered_json& args) {
      Result<std::string> r = inner(op, args);
      calls.Add(op, r);
      return r;
    };
    return platform::CreateDesktop(std::move(instance), std::move(o));
  };

  // The user, on a thread of their own; the desktop runs on this one.
  std::thread user([&] {
    std::string boot = calls.Await("Boot");
    ASSERT_FALSE(boot.empty()) << "the page never booted";
    ordered_json b = ordered_json::parse(boot);
    EXPECT_EQ(b["pending_app"], "42");
    EXPECT_EQ(b["has_token"], false);
    EXPECT_EQ(calls.Await("SetLanguage"), "");

    std::string win;
    ASSERT_TRUE(Eventually([&] { return !(win = OurWindow()).empty(); })) << "no visible window titled Orvy";
    // The page focuses the server field after booting.
    Shell("xdotool windowfocus --sync " + win + " type --delay 5 '" + service.url() + "'");
    Shell("xdotool key --window " + win + " Tab && xdotool type --delay 5 demo && xdotool key Tab && "
       "xdotool type --delay 5 demo-password && xdotool key Return");
    std::string login = calls.Await("Login");
    EXPECT_NE(login.find("\"token\""), std::string::npos) << login;

    // Signed in, the page opens the channel that READY names and offers its message box.
    std::string shown = calls.Await("Messages");
    EXPECT_NE(shown.find("hello there"), std::string::npos) << shown;
    // The box is at the foot of the channel; a click makes sure it has the focus.
    Shell("xdotool mousemove --window " + win + " 500 700 click 1 && xdotool type --delay 5 'hi orla' && "
       "xdotool key Return");
    std::string sent = calls.Await("SendMessage");
    EXPECT_NE(sent.find("\"content\":\"hi orla\""), std::string::npos) << sent;

    // The window manager's close only hides the window.
    app->HideInsteadOfClose();
    EXPECT_TRUE(Eventually([] { return OurWindow().empty(); })) << "closing did not hide the window";
    app->OnSecondLaunch({"orvy://invite/abc"});
    EXPECT_TRUE(Eventually([] { return !OurWindow().empty(); })) << "a second launch did not show the window";

    kill(getpid(), SIGTERM);
    kill(getpid(), SIGTERM);
  });
  int status = RunShell(std::move(launch));
  user.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(journal.Count("engine close"), 1u);
  EXPECT_EQ(journal.Count("analytics close"), 1u);
  EXPECT_EQ(routes.Tokens().size(), 1u) << "the page signed in once";
}

}  // namespace
}  // namespace orvy::shell
