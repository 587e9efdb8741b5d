// The engine object: the voice follower's hooks, the state loop, Close with and without a
// call, and the engine's threads, which end on Close and are joined when it goes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "engine_rig.h"
#include "media/sides/absent_sides.h"

namespace orvy::media {
namespace {

using testing::Args;
using testing::EngineRig;
using testing::Entry;
using testing::Journal;
using std::chrono::milliseconds;

// A one-way latch for the test's threads.
class Latch {
 public:
  // The flag changes under the mutex, so a waiter can't check it, miss the change and then sleep
  // through the notification. The inner scope ends before the notify, so a woken waiter finds the
  // mutex free.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Gives true once the latch is open, also when it was opened before the call, and false after
  // ten seconds, so a thread that never gets its signal fails the test instead of hanging it.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(EngineHooks, TheSelfHookHearsTheStateAtOnceThenOnlyChanges) {
  EngineRig rig;
  std::vector<Self> heard;
  // The hook runs inside this call, on the test's own thread, so the list can be read right after
  // it without a lock.
  rig.engine->SetSelfHook([&](const Self& s) { heard.push_back(s); });
  EXPECT_EQ(heard, (std::vector<Self>{Self{}})) << "idle: an empty channel, every flag false";
  rig.engine->emitMe();
  EXPECT_EQ(heard.size(), 1u) << "an unchanged voice:me tells nothing";

  AudioState muted;
  muted.self_mute = true;
  rig.audio->SetState(muted);
  ShareState watching;
  watching.sharing = true;
  watching.watching = "4";
  rig.share->SetState(watching);
  rig.SetChannel("9");
  // The mute, the share and the channel were changed without a word to the hook. This one call
  // tells all three as a single new state, and the next call finds nothing different, so the list
  // grows from one entry to two.
  rig.engine->emitMe();
  rig.engine->emitMe();
  EXPECT_EQ(heard, (std::vector<Self>{Self{}, Self{"9", true, false, true, "4"}}));

  rig.engine->SetSelfHook([&](const Self& s) { heard.push_back(s); });
  // The state is the same as the one last told, yet it is told again: the comparison starts afresh
  // with each hook that is set.
  EXPECT_EQ(heard.size(), 3u) << "a hook set again hears the state at once";
}

TEST(EngineHooks, TheSpeakingHookHearsChangesOfTheSortedList) {
  EngineRig rig;
  // This list must not be remembered as told. If it were, the empty list of the first step below
  // would count as a change and be heard.
  rig.engine->noteSpeaking({"1"});  // no hook yet
  std::vector<std::vector<std::string>> heard;
  rig.engine->SetSpeakingHook([&](const std::vector<std::string>& keys) { heard.push_back(keys); });
  struct Step {
    std::vector<std::string> keys;
    bool told;
  };
  const Step steps[] = {
      {{}, false},           // nothing told yet: an empty list is no change
      {{"b", "a"}, true},    // told sorted
      {{"a", "b"}, false},   // the same list
      {{}, true},            // the change back to silence is told
      {{}, false},
      {{"c"}, true},
  };
  // The running total is compared after each step, so both a missing call and a surplus one show
  // up at the step that caused them.
  size_t told = 0;
  for (const Step& s : steps) {
    rig.engine->noteSpeaking(s.keys);
    if (s.told) ++told;
    ASSERT_EQ(heard.size(), told) << ::testing::PrintToString(s.keys);
  }
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"a", "b"}, {}, {"c"}}));
  rig.engine->SetSpeakingHook([&](const std::vector<std::string>& keys) { heard.push_back(keys); });
  // The last list told was "c", so without the fresh start this empty list would be heard as a
  // change and the count would be 4.
  rig.engine->noteSpeaking({});
  EXPECT_EQ(heard.size(), 3u) << "a hook set again starts from nothing told";
}

TEST(EngineStateLoop, AsksWhileItIsBusyGiveOneMorePair) {
  EngineRig rig;
  rig.SetChannel("3");
  Latch sending, release;
  std::atomic<int> states{0};
  // Holds only the first state send: fetch_add gives the count before the addition, so it is 0
  // once and later sends pass straight through.
  rig.before_send = [&](const std::string& op, const Json&) {
    if (op == "VOICE_STATE" && states.fetch_add(1) == 0) {
      sending.Open();
      release.Wait();
    }
  };
  rig.engine->stateSoon();
  // The loop is now inside its first send, so the ten asks that follow all arrive while it is busy
  // and fold into one further pair.
  ASSERT_TRUE(sending.Wait());
  for (int i = 0; i < 10; ++i) rig.engine->stateSoon();
  release.Open();
  // The second pair has to be seen before the engine goes, since the reset could otherwise end the
  // loop ahead of it.
  ASSERT_TRUE(rig.journal.AwaitCount("emit voice:me", 2));
  rig.engine.reset();  // joins the loop: nothing more can come
  EXPECT_EQ(rig.journal.names(), (std::vector<std::string>{"send VOICE_STATE", "emit voice:me", "send VOICE_STATE",
                                                           "emit voice:me"}));
}

TEST(EngineClose, WhileAJoinHoldsTheJoinLockItReturnsAtOnceWithoutALeave) {
  EngineRig rig;
  rig.SetChannel("8");
  Latch held, done;
  // The lock is held on a second thread, as a join in progress would hold it, while Close runs on
  // the test's thread.
  std::thread join([&] {
    std::lock_guard lock(rig.engine->joinMu());
    held.Open();
    done.Wait();
  });
  ASSERT_TRUE(held.Wait());
  // The lock is released only after this returns. A Close that waited for it would be stuck until
  // the latch's ten seconds ran out.
  rig.engine->Close();
  done.Open();
  join.join();
  EXPECT_EQ(rig.journal.names(), (std::vector<std::string>{"audio.StopMicTest", "audio.closeDevices"}));
  EXPECT_EQ(rig.engine->Channel(), "8") << "the join's call is left as it is";
  EXPECT_TRUE(rig.engine->closed());
}

TEST(EngineClose, IdleItLeavesNothingAndASecondCloseDoesNothing) {
  EngineRig rig;
  EXPECT_EQ(rig.engine->Channel(), "");
  rig.engine->Close();
  rig.engine->Close();
  EXPECT_EQ(rig.journal.names(), (std::vector<std::string>{"audio.StopMicTest", "audio.closeDevices"}));
}

// Close in a call: the leave cue plays out on the engine's clock, then "VOICE_LEAVE" goes
// and the session ends in its steps, then the microphone test stops and the devices close.
TEST(EngineClose, InACallTheLeaveCuePlaysOutFirst) {
  EngineRig rig;
  rig.SetChannel("8");
  {
    std::lock_guard lock(rig.engine->mu());
    // Values that differ from those of an ended call, so the checks at the end can see the reset:
    // share_max goes from 3 to 1 and share_told becomes empty.
    rig.engine->fields().share_told = {{720, 30}};
    rig.engine->fields().share_max = 3;
  }
  // Close blocks until the manual clock moves, so it needs a thread of its own while the test
  // advances the time.
  auto closed = std::async(std::launch::async, [&] { rig.engine->Close(); });
  // The wait must be registered before the clock moves. Otherwise its deadline would be counted
  // from a later time and the 439 and 1 ms steps would miss it.
  ASSERT_TRUE(rig.clock->AwaitPending(1)) << "the cue's wait";
  rig.clock->Advance(milliseconds(439));
  EXPECT_EQ(rig.journal.Count("send VOICE_LEAVE"), 0u) << "the 22 frames of the cue last 440 ms";
  rig.clock->Advance(milliseconds(1));
  // Waits for Close to return, so the journal is complete when it is compared.
  closed.get();
  const std::vector<Entry> want = {
      {"audio.PlayChime", Args("leave")},
      {"audio.renderedCue", Args("leave")},
      {"send VOICE_LEAVE", Json::object()},
      {"audio.endCallLocked", Args(false)},
      {"audio.warCrySessionEnded", Args(false)},
      {"share.stopShare", Args(false)},
      {"share.StopCamera", Args()},
      {"share.stopWatch", Args(false)},
      {"share.clearCamerasLocked", Args()},
      {"share.syncCameras", Args()},
      {"audio.stopAudio", Args()},
      {"audio.keepNoteMic", Args()},
      {"audio.dropMicLocked", Args()},
      {"share.forgetSendersLocked", Args()},
      {"audio.forgetSoundLocked", Args()},
      {"audio.resetMixer", Args()},
      {"audio.updatePTT", Args()},
      {"emit voice:me", Json::parse(R"({"channel_id":"","mute":false,"deaf":false,"sharing":false,
          "share_title":"","share_codec":"","share_height":0,"share_fps":0,"share_layers":null,"camera":false,
          "watching":"","watch_set":[],"hear_all":false,"mic_test":false,"sealed":false,
          "sound":{"voice_kbps":0,"share_sound_kbps":0,"studio_kbps":0,"no_fec":false},
          "studio":false,"studio_kbps":0})")},
      {"audio.StopMicTest", Args()},
      {"audio.closeDevices", Args()},
  };
  // The whole journal is compared, so an extra, missing or reordered step fails, as does a changed
  // argument.
  EXPECT_EQ(rig.journal.entries(), want);
  EXPECT_EQ(rig.engine->Channel(), "");
  std::lock_guard lock(rig.engine->mu());
  EXPECT_EQ(rig.engine->fields().share_max, 1);
  EXPECT_TRUE(rig.engine->fields().share_told.empty());
}

TEST(EngineLeave, AQuietLeaveKeepsTheDevicesAndALeaveWithoutACallDoesNothing) {
  EngineRig rig;
  {
    // The caller holds the join lock around leave, here and in the second call below.
    std::lock_guard join(rig.engine->joinMu());
    EXPECT_FALSE(rig.engine->leave(true));
  }
  EXPECT_TRUE(rig.journal.entries().empty());
  rig.SetChannel("8");
  rig.send_fails = true;  // ignored
  {
    std::lock_guard join(rig.engine->joinMu());
    // The result tells whether there was a call to end. The failed send doesn't change it, and the
    // call is still ended.
    EXPECT_TRUE(rig.engine->leave(false));
  }
  std::vector<std::string> names = rig.journal.names();
  EXPECT_EQ(names.front(), "send VOICE_LEAVE") << "no cue";
  EXPECT_EQ(std::count(names.begin(), names.end(), "audio.stopAudio"), 0) << "the devices stay";
  // The flag is the reverse of the one in the Close test, where the cue was played and the devices
  // were stopped.
  EXPECT_EQ(rig.journal.Starting("audio.endCallLocked").front().value, Args(true));
}

// A side whose loops run until the engine closes, each also starting a task of its own
// through the engine, on the real clock.
class LoopingAudio final : public AbsentAudio {
 public:
  LoopingAudio(EngineServices& s, std::atomic<int>* ticks) : AbsentAudio(s), ticks_(ticks) {}
  void levelLoop() override { Loop(milliseconds(2)); }
  void watchAudio() override { Loop(milliseconds(3)); }
  void soundLoop() override {
    // This task is started by the side and not by the engine's own loops, so the engine has to
    // join it too before the side it points to is destroyed.
    s_.go([this] { Loop(milliseconds(1)); });
    Loop(milliseconds(5));
  }

 private:
  void Loop(Duration every) {
    // A pause gives false once the engine closes, which is the loop's only way out. Each round
    // also calls back into the engine, so closing happens while such calls are under way.
    while (s_.pause(every)) {
      ++*ticks_;
      s_.noteSpeaking({});
      s_.shareKeys(0).request();
    }
  }
  std::atomic<int>* ticks_;
};

TEST(EngineThreads, LoopsEndOnCloseAndEveryThreadIsJoinedWhenTheEngineGoes) {
  for (bool close_first : {true, false}) {
    // Declared before the engine, so the counter outlives the threads that add to it.
    std::atomic<int> ticks{0};
    EngineOptions o;
    o.audio = [&](EngineServices& s) { return std::make_unique<LoopingAudio>(s, &ticks); };
    std::shared_ptr<Engine> engine = NewEngine(nullptr, nullptr, std::move(o));
    engine->SetSpeakingHook([](const std::vector<std::string>&) {});
    engine->SetSelfHook([](const Self&) {});
    while (ticks.load() < 20) std::this_thread::sleep_for(milliseconds(1));
    for (int i = 0; i < 5; ++i) engine->stateSoon();
    // In the second round nothing closes the engine first, so its destruction alone has to end the
    // loops. The test passes when the reset returns.
    if (close_first) engine->Close();
    engine.reset();  // joins the loops, the state loop, the side's own task and the timer
  }
}

TEST(EngineThreads, APauseOnTheEnginesClockEndsWhenItCloses) {
  EngineRig rig;
  auto paused = std::async(std::launch::async, [&] { return rig.engine->pause(std::chrono::hours(1)); });
  ASSERT_TRUE(rig.clock->AwaitPending(1));
  rig.engine->Close();
  EXPECT_FALSE(paused.get());
  EXPECT_EQ(rig.clock->pending(), 0u) << "its timer was stopped";
}

// On the engine's own clock a wait keeps its deadline without the timer thread: a pause and
// a sleep last their length, closing ends a pause at once, and a sleep still lasts its
// length.
TEST(EngineThreads, OnItsOwnClockAWaitLastsItsLengthAndOnlyAPauseEndsAtClose) {
  using std::chrono::steady_clock;
  std::shared_ptr<Engine> engine = NewEngine(nullptr, nullptr, EngineOptions{});
  steady_clock::time_point start = steady_clock::now();
  EXPECT_TRUE(engine->pause(milliseconds(30)));
  // Only the lower bound is checked, because a busy machine may wake the thread late.
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  start = steady_clock::now();
  engine->sleep(milliseconds(30));
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));

  auto paused = std::async(std::launch::async, [&] { return engine->pause(std::chrono::hours(1)); });
  auto slept = std::async(std::launch::async, [&] {
    steady_clock::time_point from = steady_clock::now();
    engine->sleep(milliseconds(60));
    return steady_clock::now() - from;
  });
  // Gives both tasks time to begin waiting. A pause that starts after the close gives false as
  // well, so the result doesn't hang on this delay.
  std::this_thread::sleep_for(milliseconds(5));
  engine->Close();
  ASSERT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the pause outlived the close";
  EXPECT_FALSE(paused.get());
  EXPECT_GE(slept.get(), milliseconds(60)) << "a sleep is not cut short";
  EXPECT_FALSE(engine->pause(milliseconds(1))) << "a pause after the close ends at once";
}

}  // namespace
}  // namespace orvy::media
