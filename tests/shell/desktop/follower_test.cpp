// The voice follower on a stand-in engine (it holds the hooks and tells them as the engine
// does), a FakeWindow and the fake inhibitor: when the screen is kept awake, and what wakes
// the follower.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_awake.h"
#include "platform/fake_desktop.h"
#include "shell/desktop/follower.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

using namespace std::chrono_literals;
using media::Self;
using platform::WindowEvent;

// Holds the hooks as the engine does: under its hooks lock, the self hook told the current
// state at once.
class StandInEngine {
 public:
  // The hook runs in the caller's thread while hooks_mu_ is held, so a Tell from another thread
  // cannot fall between storing the hook and its first call. The mutex is not recursive, so a hook
  // must not call back into this engine. An empty function takes the hook away and is not called.
  void SetSelfHook(std::function<void(const Self&)> hook) {
    std::lock_guard lock(hooks_mu_);
    self_hook_ = std::move(hook);
    if (self_hook_) self_hook_(self_);
  }
  // Unlike the self hook, this one is told nothing when it is set; it first hears of the next
  // Speak.
  void SetSpeakingHook(std::function<void(const std::vector<std::string>&)> hook) {
    std::lock_guard lock(hooks_mu_);
    speaking_hook_ = std::move(hook);
  }
  void Tell(const Self& self) {
    std::lock_guard lock(hooks_mu_);
    // Kept even when no hook is set, so that SetSelfHook can tell a later hook the latest state.
    self_ = self;
    if (self_hook_) self_hook_(self);
  }
  void Speak(const std::vector<std::string>& keys) {
    std::lock_guard lock(hooks_mu_);
    // The keys are not kept: without a hook they are lost.
    if (speaking_hook_) speaking_hook_(keys);
  }

 private:
  std::mutex hooks_mu_;
  Self self_;
  std::function<void(const Self&)> self_hook_;
  std::function<void(const std::vector<std::string>&)> speaking_hook_;
};

const std::string kShare(kSharingReason), kWatch(kWatchingReason);
const std::string kSleep = "awake: the screen may sleep again";
std::string Keeping(const std::string& reason) { return "awake: keeping the screen on (" + reason + ")"; }

// The follower is built and hooked up here but not started. Each test calls Start itself, so it
// can also queue changes before the first pass.
class FollowerTest : public ::testing::Test {
 protected:
  FollowerTest() {
    awake_ = std::make_shared<platform::FakeInhibitor>();
    // Both callbacks use the fixture through `this`, so they may run only while the fixture lives.
    // The log callback locks because Seen reads log_ from the test's own thread.
    follower_ = std::make_shared<Follower>(Follower::Deps{
        awake_, [this] { return window_.Visible() && !window_.Minimised(); },
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          log_.push_back(line);
        }});
    for (WindowEvent e : {WindowEvent::show, WindowEvent::hide, WindowEvent::minimise, WindowEvent::unminimise,
                          WindowEvent::restore}) {
      // The flag is read when the event is delivered, so a test that sets it around a window call
      // relies on the window telling its events before that call returns.
      window_.On(e, [this] {
        if (!quiet_window_) follower_->WindowChanged();
      });
    }
    // Comes last: it needs the follower, and the self hook runs at once when it is set.
    FollowEngine(engine_, follower_);
  }
  // Stops the passes before the members go. log_ and mu_ are declared after follower_ and so are
  // destroyed before it, while the log callback uses both. The call must also be fine after a
  // test's own Stop.
  ~FollowerTest() override { follower_->Stop(); }

  // What the inhibitor was asked, then what was logged, since the last look. A pass asks
  // before it logs.
  std::vector<std::string> Seen() {
    // Without this wait an empty result could just mean that the pass had not run yet.
    EXPECT_TRUE(follower_->WaitIdle(10s));
    std::vector<std::string> out = awake_->calls();
    awake_->ClearCalls();
    std::lock_guard lock(mu_);
    // The two lists are joined end to end, so the order among the calls and among the lines is
    // checked, but not how they interleave.
    out.insert(out.end(), log_.begin(), log_.end());
    log_.clear();
    return out;
  }

  std::shared_ptr<platform::FakeInhibitor> awake_;
  platform::FakeWindow window_{platform::WindowOptions{}};
  bool quiet_window_ = false;  // window events do not reach the follower
  StandInEngine engine_;
  std::shared_ptr<Follower> follower_;
  std::mutex mu_;  // guards log_
  std::vector<std::string> log_;
};

// One follower runs through the whole table, so each step starts from the state the earlier ones
// left and the order of the rows matters. Sharing keeps the screen on whatever the window does,
// watching only while the window is visible and not minimised, and sharing goes first when both
// apply.
TEST_F(FollowerTest, KeepsTheScreenAwakeWhileSharingOrWatchingInTheShownWindow) {
  // The fourth value is sharing and the last is whose stream is watched; sharing_watching sets
  // both.
  const Self idle, call{"c1", false, false, false, ""}, sharing{"c1", false, false, true, ""}, muted_sharing{"c1", true, false, true, ""},
      sharing_watching{"c1", true, false, true, "u2"}, watching{"c1", true, false, false, "u2"},
      watching_other{"c1", true, false, false, "u3"};
  struct Step {
    std::string what;
    std::function<void()> act;
    std::vector<std::string> seen;
  };
  // A row's last column holds only what is new since the row before. When the reason changes, the
  // old hold is released, the new one is asked for and one line is logged; the "may sleep again"
  // line comes only when no reason is left.
  const std::vector<Step> steps = {
      {"start-up without a call: nothing to hold", [&] { follower_->Start(); }, {}},
      {"join", [&] { engine_.Tell(call); }, {}},
      {"minimise the window", [&] { window_.Minimise(); }, {}},
      {"share with the window minimised", [&] { engine_.Tell(sharing); }, {"hold " + kShare, Keeping(kShare)}},
      {"mute while sharing", [&] { engine_.Tell(muted_sharing); }, {}},
      {"watch while sharing", [&] { engine_.Tell(sharing_watching); }, {}},
      {"stop sharing while watching minimised", [&] { engine_.Tell(watching); }, {"release " + kShare, kSleep}},
      {"restore the window", [&] { window_.Unminimise(); }, {"hold " + kWatch, Keeping(kWatch)}},
      {"another stream", [&] { engine_.Tell(watching_other); }, {}},
      {"minimise", [&] { window_.Minimise(); }, {"release " + kWatch, kSleep}},
      {"restore", [&] { window_.Unminimise(); }, {"hold " + kWatch, Keeping(kWatch)}},
      {"the window hides unnoticed", [&] {
         // The flag covers only Hide, so the window is hidden while the hold for watching stays.
         // The next two rows show that a speaking change does not end it and WindowChanged does.
         quiet_window_ = true;
         window_.Hide();
         quiet_window_ = false;
       }, {}},
      {"a speaking change alone does not look again", [&] { engine_.Speak({"u2", "me"}); }, {}},
      {"the window change is told", [&] { follower_->WindowChanged(); }, {"release " + kWatch, kSleep}},
      {"show", [&] { window_.Show(); }, {"hold " + kWatch, Keeping(kWatch)}},
      {"share while watching", [&] { engine_.Tell(sharing_watching); },
       {"release " + kWatch, "hold " + kShare, Keeping(kShare)}},
      {"sharing to watching", [&] { engine_.Tell(watching); }, {"release " + kShare, "hold " + kWatch, Keeping(kWatch)}},
      {"leave", [&] { engine_.Tell(idle); }, {"release " + kWatch, kSleep}},
      {"a refused hold", [&] {
         // The fake lists the hold although it refuses it, so the request is seen together with
         // the failure line.
         awake_->Refuse("no service answered");
         engine_.Tell(sharing);
       }, {"hold " + kShare, "awake: could not keep the screen on: the system refused the power assertion: no service answered"}},
      {"no retry while the reason stays", [&] {
         // From here a hold would be granted, so seeing nothing shows that the follower did not
         // ask: muting and minimising both leave the reason at sharing.
         awake_->Refuse("");
         engine_.Tell(muted_sharing);
         window_.Minimise();
       }, {}},
      {"a new reason is asked for", [&] {
         // Unminimising alone keeps the refused reason; the Tell brings the new one. No release
         // comes first, as the refused hold was never held.
         window_.Unminimise();
         engine_.Tell(watching);
       }, {"hold " + kWatch, Keeping(kWatch)}},
      {"the refused reason again", [&] { engine_.Tell(sharing); }, {"release " + kWatch, "hold " + kShare, Keeping(kShare)}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(Seen(), s.seen);
  }
  EXPECT_EQ(awake_->held(), std::vector<std::string>{kShare});
  // The engine told u2 before me, and the keys come back sorted. They also outlast the later self
  // changes, leaving the call among them.
  EXPECT_EQ(follower_->Now().speaking, (std::vector<std::string>{"me", "u2"}));
  EXPECT_TRUE(follower_->Now().Speaks("me"));
  EXPECT_FALSE(follower_->Now().Speaks("u3"));
}

// The follower is not started until all changes are made, so they pile up behind one wake-up.
TEST_F(FollowerTest, QuickChangesLeaveOneWakeUpAndThePassSeesTheLatest) {
  // Setting the hook told the current state: the first wake-up waits for the thread.
  EXPECT_TRUE(follower_->Kicked());
  // Ends with i = 9: not muted and sharing, the state expected of Now below.
  for (int i = 0; i < 10; ++i) engine_.Tell(Self{"c1", i % 2 == 0, false, i % 2 == 1, ""});
  window_.Minimise();
  engine_.Speak({"me"});
  EXPECT_TRUE(follower_->Kicked());
  EXPECT_EQ(follower_->Now().self, (Self{"c1", false, false, true, ""}));
  follower_->Start();
  // A single hold and no release: the states without sharing in between were never acted on. The
  // minimised window does not matter to sharing.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"hold " + kShare, Keeping(kShare)}));
  EXPECT_FALSE(follower_->Kicked());
}

TEST_F(FollowerTest, ChangesFromManyThreadsEndInTheLatestState) {
  follower_->Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 300; ++i) {
        // Adding t makes the threads do different things at the same i: at i = 0, thread 0 tells a
        // call, 1 a window change, 2 a speaking change and 3 an idle state.
        switch ((i + t) % 4) {
          case 0: engine_.Tell(Self{"c1", false, false, i % 3 == 0, "u2"}); break;
          case 1: follower_->WindowChanged(); break;
          case 2: engine_.Speak({std::to_string(i)}); break;
          default: engine_.Tell(Self{}); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Told after the join, so it is surely the last state, however the threads interleaved.
  engine_.Tell(Self{"c1", false, false, false, "u2"});
  // Called for its wait only; how many holds and releases came before depends on timing.
  Seen();
  EXPECT_EQ(awake_->held(), std::vector<std::string>{kWatch});
  engine_.Tell(Self{});
  Seen();
  EXPECT_TRUE(awake_->held().empty());
}

TEST_F(FollowerTest, StopEndsThePassesAndTheHooksStayHarmless) {
  follower_->Start();
  // Lets the first pass end and empties the lists, so that the check below sees only what follows
  // Stop.
  Seen();
  follower_->Stop();
  follower_->Stop();
  engine_.Tell(Self{"c1", false, false, true, ""});
  follower_->WindowChanged();
  // After Stop no pass will come, and the wait must still end with true.
  EXPECT_TRUE(follower_->WaitIdle(10s));
  EXPECT_TRUE(awake_->calls().empty());
  // The self hook still stores the state; only the passes that act on it have ended.
  EXPECT_EQ(follower_->Now().self.sharing, true);
}

// Through the shell: App's own watchers start the follower, and the main window's changes
// reach it.
TEST(FollowerShell, TheMainWindowsChangesReachTheFollower) {
  auto awake = std::make_shared<platform::FakeInhibitor>();
  testing::ShellRun run({}, {}, {}, [&](Launch& l) {
    // Leaves App to use its own watchers.
    l.deps.watchers = nullptr;
    l.deps.awake = awake;
  });
  // The window exists before App is told of it.
  for (int i = 0; i < 2000 && !run.app().MainWindowShown(); ++i) std::this_thread::sleep_for(5ms);
  Follower& f = run.app().follower();
  f.OnSelf(Self{"c1", false, false, false, "u2"});
  ASSERT_TRUE(f.WaitIdle(10s));
  EXPECT_EQ(awake->held(), std::vector<std::string>{kWatch});
  // The test never calls WindowChanged itself, so the hold can only end if App passes the window's
  // event on.
  run.window()->Simulate(WindowEvent::minimise);
  ASSERT_TRUE(f.WaitIdle(10s));
  EXPECT_TRUE(awake->held().empty());
  run.window()->Simulate(WindowEvent::unminimise);
  ASSERT_TRUE(f.WaitIdle(10s));
  EXPECT_EQ(awake->held(), std::vector<std::string>{kWatch});
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
}  // namespace orvy::shell
