// The sound bitrate ladders: one ladder's steps on a hand-moved time, the loop's memory of
// congestion, and the engine's ladders on the recording services with scripted snapshots.
#include <gtest/gtest.h>

#include <thread>

#include "engine_fakes.h"
#include "media/audio/sound_ladders.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Args;
using testing::Entry;
using testing::Journal;
using testing::RecordingServices;

// Exercises the sound bitrate ladders from the inside out: the functions that pick a rung, one
// SoundRate moved by tick, UplinkSeen telling new congestion from old, and SoundLadders joining
// these to a call's state. Time is moved by hand, in the fixture's own time point or in the
// services' clock. In the SoundLadders tests a budget comes in through tellSound, the uplink and
// snapshots are set, and a step may then move a ladder; results are read from the ladders, the
// captured log and the journal. Methods ending in Locked are called with the services' mutex held.
TEST(SoundRungs, WithinBelowAbove) {
  // Below and above are strict: 64000 has nothing below it and 96000 above it, and past the
  // highest rung above stays at 510000. Within also keeps 25600 free: 89600 - 25600 is exactly
  // 64000, while 89599 misses that rung by one and gets 0.
  struct Case {
    int64_t bps, within, below, above;
  } cases[] = {
      {500000, 384000, 384000, 510000}, {50000, 0, 0, 64000},          {89600, 64000, 64000, 96000},
      {89599, 0, 64000, 96000},         {535600, 510000, 510000, 510000}, {128000, 96000, 96000, 192000},
      {64000, 0, 0, 96000},             {0, 0, 0, 64000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rungWithin(c.bps), c.within) << c.bps;
    EXPECT_EQ(rungBelow(c.bps), c.below) << c.bps;
    EXPECT_EQ(rungAbove(c.bps), c.above) << c.bps;
  }
}

class SoundRateTest : public ::testing::Test {
 protected:
  // Ticks calm every 500 ms for d; answers the bitrates after each change.
  std::vector<int64_t> Calm(Duration d, int64_t headroom = kUnlimited) {
    // Time moves before each tick, so 10 s are 20 ticks, the last at the full 10 s. Only ticks
    // that changed the bitrate leave an entry.
    std::vector<int64_t> moves;
    for (Duration passed{}; passed < d; passed += milliseconds(500)) {
      at += milliseconds(500);
      if (rate.tick(false, headroom, at)) moves.push_back(rate.now());
    }
    return moves;
  }
  // The first tick starts the calm period.
  void Begin(int64_t top_kbps) {
    // A new SoundRate also forgets a doubled wait, while the time runs on. Mind the units: setTop
    // takes kbps, setCeiling bps.
    rate = SoundRate("the voice", 64000);
    rate.setTop(top_kbps);
    rate.setCeiling(SoundRate::kNoCeiling);
    // Without this tick the calm period would begin with Calm's first one, and the first climb
    // would come after 2.5 s instead of 2 s.
    rate.tick(false, kUnlimited, at);
  }
  bool Congested(Duration after) {
    at += after;
    return rate.tick(true, kUnlimited, at);
  }

  SoundRate rate{"the voice", 64000};
  TimePoint at = TimePoint{} + std::chrono::hours(1);
};

TEST_F(SoundRateTest, WithoutAnUplinkReportTheBudgetStaysAtTheFloor) {
  rate.setTop(128);
  EXPECT_EQ(rate.now(), 64000);
  EXPECT_EQ(Calm(seconds(30)), std::vector<int64_t>{});
  EXPECT_EQ(rate.now(), 64000);

  SoundRate small("the voice", 64000);
  small.setTop(32);
  EXPECT_EQ(small.now(), 32000) << "a limit below the floor is the floor";
}

// A budget of nothing has no floor either: the bitrate is 0, and neither calm nor congestion
// counts as a change.
TEST_F(SoundRateTest, ABudgetOfZeroOrLessLeavesTheLadderIdle) {
  for (int64_t kbps : {0, -5}) {
    SoundRate r("the voice", 64000);
    r.setTop(kbps);
    r.setCeiling(SoundRate::kNoCeiling);
    EXPECT_EQ(r.now(), 0);
    EXPECT_FALSE(r.tick(false, kUnlimited, at + seconds(10)));
    EXPECT_FALSE(r.tick(true, kUnlimited, at + seconds(20)));
    EXPECT_EQ(r.now(), 0);
  }
}

TEST_F(SoundRateTest, ClimbsOneRungPerWaitUpToTheCeiling) {
  rate.setTop(510);
  rate.setCeiling(256000);
  EXPECT_EQ(rate.most(), 256000);
  // The first tick, at 0.5 s, starts the calm period; the climbs follow at 2.5, 4.5, 6.5 and 8.5
  // s.
  EXPECT_EQ(Calm(seconds(10)), (std::vector<int64_t>{96000, 128000, 192000, 256000}));
  rate.setCeiling(SoundRate::kNoCeiling);
  // The last climb was at 8.5 s, so the next is due at 10.5 s, the first tick here, and the one
  // after it at 12.5 s.
  EXPECT_EQ(Calm(seconds(4)), (std::vector<int64_t>{384000, 510000}));
  // A lowered ceiling takes effect at once, without a tick: 510000 drops to 64000.
  rate.setCeiling(50000);  // below the floor: the floor is the most
  EXPECT_EQ(rate.now(), 64000);
}

TEST_F(SoundRateTest, CongestionSoonAfterAClimbDoublesTheWait) {
  struct Case {
    Duration after;  // congestion this long after the climb
    Duration wait;   // the wait afterwards
  } cases[] = {{seconds(3), seconds(4)}, {seconds(12), seconds(2)}};
  for (const Case& c : cases) {
    Begin(510);
    ASSERT_EQ(Calm(seconds(2)), std::vector<int64_t>{96000});
    at += c.after;
    // Both cases step down from 96000; only the time since the climb decides whether the wait
    // doubles.
    EXPECT_TRUE(rate.tick(true, kUnlimited, at));
    EXPECT_EQ(rate.now(), 64000);
    EXPECT_EQ(rate.upWait(), c.wait);
  }
  // A doubled wait: calm for 4 s before the next climb, and twice more up to 16 s.
  Begin(510);
  Calm(seconds(2));
  // Each round starts just after a climb to 96000 and ends with another, so the next congestion
  // again comes soon after one. The wait runs from the congested tick: with 4 s, seven ticks up to
  // 3.5 s stay quiet and the eighth climbs.
  for (Duration wait : {seconds(4), seconds(8), seconds(16)}) {
    ASSERT_TRUE(Congested(milliseconds(500)));
    EXPECT_EQ(rate.upWait(), wait);
    EXPECT_EQ(Calm(wait - milliseconds(500)), std::vector<int64_t>{});
    EXPECT_EQ(Calm(milliseconds(500)), std::vector<int64_t>{96000});
  }
}

TEST_F(SoundRateTest, CongestionStepsDownAtMostEvery500Milliseconds) {
  Begin(510);
  Calm(seconds(8));
  ASSERT_EQ(rate.now(), 256000);
  EXPECT_TRUE(Congested(milliseconds(500)));
  EXPECT_EQ(rate.now(), 192000);
  EXPECT_FALSE(Congested(milliseconds(100))) << "the last change is 100 ms old";
  // 100 ms and 400 ms make up the 500 ms since the last change; the refused tick in between did
  // not restart the count.
  EXPECT_TRUE(Congested(milliseconds(400)));
  EXPECT_EQ(rate.now(), 128000);
  EXPECT_TRUE(Congested(milliseconds(500)));
  EXPECT_EQ(rate.now(), 96000);
  EXPECT_TRUE(Congested(milliseconds(500)));
  EXPECT_FALSE(Congested(milliseconds(500))) << "at the floor";
  EXPECT_EQ(rate.now(), 64000);
}

TEST_F(SoundRateTest, HeadroomBoundsAClimb) {
  rate.setTop(510);
  rate.setCeiling(SoundRate::kNoCeiling);
  // Headroom is held against each climb by itself, not used up over the run: these four climbs add
  // 192000 together, but none adds more than 64000.
  EXPECT_EQ(Calm(seconds(20), 100000), (std::vector<int64_t>{96000, 128000, 192000, 256000}))
      << "256000 to 384000 adds 128000";
}

TEST_F(SoundRateTest, AMinuteOfCalmAtTheTopResetsTheWait) {
  Begin(128);
  Calm(seconds(2));
  ASSERT_TRUE(Congested(milliseconds(500)));
  ASSERT_EQ(rate.upWait(), seconds(4));
  Calm(seconds(8));
  ASSERT_EQ(rate.now(), 128000);
  // The top was reached with the last tick above, so this makes 50 s there, and the 10 s below
  // complete the minute.
  Calm(seconds(50));
  EXPECT_EQ(rate.upWait(), seconds(4));
  Calm(seconds(10));
  EXPECT_EQ(rate.upWait(), seconds(2));
}

bwe::LocalTime T(int64_t ms) { return bwe::LocalTime(milliseconds(ms)); }

// The rows share one UplinkSeen, so each depends on those before it and their order matters.
TEST(UplinkSeen, OnlyNewSignsCount) {
  UplinkSeen seen;
  struct Step {
    const char* what;
    // In 256ths: 12 is about 4.7 % and 13 about 5.1 %, on either side of the 5 % limit.
    int lost;
    int64_t report_at;
    bwe::Snapshot snapshot;
    bool congested;
  };
  bwe::Snapshot calm;
  bwe::Snapshot overuse = calm;
  overuse.Overuse = T(1000);
  // Copied from the over-use already seen, so that only the loss is new.
  bwe::Snapshot small_loss = overuse;
  small_loss.LossAt = T(2000);
  small_loss.Loss = 0.04;
  bwe::Snapshot loss = overuse;
  loss.LossAt = T(3000);
  loss.Loss = 0.05;
  Step steps[] = {
      {"nothing yet", 0, 0, calm, false},
      {"an over-use", 0, 0, overuse, true},
      {"the same over-use", 0, 0, overuse, false},
      {"new loss below 5 %", 0, 0, small_loss, false},
      {"new loss of 5 %", 0, 0, loss, true},
      {"the same loss", 0, 0, loss, false},
      {"a report of 12/256", 12, 5, loss, false},
      {"a report of 13/256", 13, 6, loss, true},
      {"the same report", 13, 6, loss, false},
      {"an older report", 200, 4, loss, false},
  };
  for (const Step& s : steps) EXPECT_EQ(seen.congested(s.lost, s.report_at, s.snapshot), s.congested) << s.what;
  seen.reset();
  EXPECT_TRUE(seen.congested(0, 0, overuse)) << "forgotten";
}

class SoundLaddersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bwe::Config cfg;
    cfg.Start = 1'000'000;
    cfg.Min = 100'000;
    cfg.Max = 10'000'000;
    cfg.ManualPacing = true;
    est = *bwe::New(cfg);
  }

  // A call is up with an estimator, the uplink at kbps.
  void Call(int64_t uplink_kbps) {
    std::lock_guard lock(s.mu());
    // The channel id marks the call as up; a test ends the call by clearing it.
    s.fields().channel_id = "c1";
    s.fields().est = est;
    ladders.setUplinkLocked(uplink_kbps);
  }
  void Sharing(bool on) {
    ShareState st;
    st.sharing = on;
    s.recording_share().SetState(st);
  }
  // One loop step 500 ms on; answers the log lines.
  std::string Step() {
    s.clock.Advance(milliseconds(500));
    ::testing::internal::CaptureStderr();
    ladders.step();
    return ::testing::internal::GetCapturedStderr();
  }
  // Takes a ladder's getter as a pointer to member, so that one helper can read each ladder under
  // the mutex.
  int64_t Now(const SoundRate& (SoundLadders::*ladder)() const) {
    std::lock_guard lock(s.mu());
    return (ladders.*ladder)().now();
  }

  // The order matters: the services are built on the journal and the ladders on the services.
  Journal journal;
  RecordingServices s{journal};
  SoundLadders ladders{s};
  std::shared_ptr<bwe::Estimator> est;
};

TEST_F(SoundLaddersTest, ABudgetIsToldOnceLoggedAndLiftsEachLadderToItsFloor) {
  EXPECT_EQ(ladders.micBps(), 0);
  ::testing::internal::CaptureStderr();
  ladders.tellSound({.voice_kbps = 128, .share_sound_kbps = 256, .studio_kbps = 0, .no_fec = true});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("media: here a voice goes out at up to 128 kbps, a share's sound at 256, studio sound at 0\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(journal.names(), (std::vector<std::string>{"audio.updateStudio", "emitMe"}));
  // The budget is only the limit: with no uplink reported yet, the voice starts at its floor of
  // 64000, and the share's sound below at 128000.
  EXPECT_EQ(ladders.micBps(), 64000);
  EXPECT_EQ(ladders.studioBps(), 0) << "no studio budget";
  EXPECT_TRUE(ladders.micNoFEC());
  EXPECT_EQ(Now(&SoundLadders::shareSoundLocked), 128000);

  journal.Clear();
  ::testing::internal::CaptureStderr();
  ladders.tellSound({.voice_kbps = 128, .share_sound_kbps = 256, .studio_kbps = 0, .no_fec = true});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(journal.entries().empty()) << "the same budget again";

  {
    std::lock_guard lock(s.mu());
    s.fields().settings.studio = true;
  }
  ladders.tellSound({.voice_kbps = 128, .share_sound_kbps = 256, .studio_kbps = 256, .no_fec = false});
  EXPECT_EQ(journal.names(), (std::vector<std::string>{"audio.updateStudio", "sendState", "emitMe"}));
  EXPECT_EQ(ladders.studioBps(), 128000);
  EXPECT_FALSE(ladders.micNoFEC());
}

// B is a quarter of the uplink, so 2000 kbps give 500000. At 1000 kbps the voice has 250000 -
// 25600 = 224400, where 192000 is the highest rung that fits. The share's sound must first leave
// room for a voice at its floor, so it gets a lower rung from the same uplink. Two values are not
// rates: -1 means nothing was reported, 0 that there is no ceiling.
TEST_F(SoundLaddersTest, CeilingsFromTheUplink) {
  ladders.tellSound({.voice_kbps = 510, .share_sound_kbps = 510, .studio_kbps = 510});
  struct Case {
    int64_t uplink_kbps;
    int64_t voice, studio, share;  // ceilings
  } cases[] = {
      {-1, SoundRate::kNotReported, SoundRate::kNotReported, SoundRate::kNotReported},
      {0, SoundRate::kNoCeiling, SoundRate::kNoCeiling, SoundRate::kNoCeiling},
      // B = 500000; the share's sound gets B - 64000 - 25600 = 410400.
      {2000, 384000, 384000, 384000},
      // B = 50000: nothing fits, so the floors.
      {200, 64000, 128000, 128000},
      // B = 250000: 192000 for the voice; 250000 - 64000 - 25600 = 160400 for the share's sound.
      {1000, 192000, 192000, 128000},
  };
  for (const Case& c : cases) {
    std::lock_guard lock(s.mu());
    ladders.setUplinkLocked(c.uplink_kbps);
    EXPECT_EQ(ladders.soundCeilingsLocked({}), kUnlimited) << "no share runs";
    EXPECT_EQ(ladders.voiceLocked().ceiling(), c.voice) << c.uplink_kbps;
    EXPECT_EQ(ladders.studioLocked().ceiling(), c.studio) << c.uplink_kbps;
    EXPECT_EQ(ladders.shareSoundLocked().ceiling(), c.share) << c.uplink_kbps;
  }
}

// Headroom is the target less what was acknowledged: 1000000 - 900000 = 100000. When more was
// acknowledged than the target, the difference would be negative and becomes 0. A target of 0
// bounds nothing. The share must be running, as without one the answer is unlimited whatever the
// snapshot says.
TEST_F(SoundLaddersTest, HeadroomWhileSharing) {
  bwe::Snapshot snap;
  snap.Target = 1'000'000;
  snap.Acked = 900'000;
  Sharing(true);
  std::lock_guard lock(s.mu());
  EXPECT_EQ(ladders.soundCeilingsLocked(snap), 100'000);
  snap.Acked = 1'200'000;
  EXPECT_EQ(ladders.soundCeilingsLocked(snap), 0);
  snap.Target = 0;
  EXPECT_EQ(ladders.soundCeilingsLocked(snap), kUnlimited);
}

TEST_F(SoundLaddersTest, TheLoopClimbsOnCalmAndStepsDownOnCongestionWithItsLines) {
  ladders.tellSound({.voice_kbps = 128});
  Call(2000);
  s.ScriptEstimate({});
  EXPECT_EQ(Step(), "") << "the calm period starts";
  // Steps two to four reach 1.5 s of calm; the fifth completes the 2 s and climbs one rung.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Step(), "");
  std::string line = Step();
  EXPECT_NE(line.find(" media: the voice goes out at 96 kbps of the 128 it may (the uplink is calm)\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(ladders.micBps(), 96000);

  bwe::Snapshot overuse;
  overuse.Overuse = T(5000);
  s.ScriptEstimate(overuse);
  s.estimate();  // the calm snapshot goes; the over-use stays
  line = Step();
  EXPECT_NE(line.find(" media: the voice goes out at 64 kbps of the 128 it may (the uplink congests)\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(ladders.micBps(), 64000);
  EXPECT_EQ(Step(), "") << "the same over-use is not news";
}

TEST_F(SoundLaddersTest, OutsideACallTheLoopForgetsWhatItSaw) {
  ladders.tellSound({.voice_kbps = 128});
  bwe::Snapshot overuse;
  overuse.Overuse = T(5000);
  s.ScriptEstimate(overuse);
  Call(2000);
  Step();  // calm period begins... on congestion
  ASSERT_EQ(ladders.micBps(), 64000);
  {
    std::lock_guard lock(s.mu());
    s.fields().channel_id.clear();
  }
  // This step finds no channel id, which is what makes the loop forget the last call.
  Step();
  Call(2000);
  Step();
  std::lock_guard lock(s.mu());
  EXPECT_EQ(ladders.voiceLocked().upWait(), SoundRate::kFirstWait);
}

TEST_F(SoundLaddersTest, HeadroomIsSpentVoiceFirstThenTheSharesSound) {
  ladders.tellSound({.voice_kbps = 510, .share_sound_kbps = 510});
  s.recording_share().SetSoundSender(true);
  Sharing(true);
  Call(0);
  bwe::Snapshot snap;
  snap.Target = 1'000'000;
  snap.Acked = 920'000;  // 80000 to spend each step
  s.ScriptEstimate(snap);
  for (int i = 0; i < 5; ++i) Step();
  // Both were due: the voice took 32000 first, and 64000 for the share's sound no longer fit.
  EXPECT_EQ(Now(&SoundLadders::voiceLocked), 96000);
  // 80000 - 32000 leaves 48000, too little for the step from 128000 to 192000.
  EXPECT_EQ(Now(&SoundLadders::shareSoundLocked), 128000);
  // The voice has just climbed and must wait again, so this step's fresh 80000 go to the share's
  // sound, which is still due and needs 64000.
  std::string line = Step();
  EXPECT_NE(line.find("media: the share's sound goes out at 192 kbps of the 510 it may (the uplink is calm)"),
            std::string::npos)
      << line;
  EXPECT_EQ(Now(&SoundLadders::voiceLocked), 96000);
  auto sets = journal.Starting("share.setSoundRateLocked");
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back().value, Args(192000, true));
}

TEST_F(SoundLaddersTest, ForgetStartsAfresh) {
  ladders.tellSound({.voice_kbps = 128, .studio_kbps = 256, .no_fec = true});
  std::lock_guard lock(s.mu());
  ladders.setStudioLiveLocked(true);
  ladders.setUplinkLocked(500);
  ladders.forgetSoundLocked();
  EXPECT_EQ(ladders.soundLocked(), Sound{});
  EXPECT_FALSE(ladders.studioLiveLocked());
  // Read here with the mutex held and in other tests without it, so these three must work both
  // ways.
  EXPECT_EQ(ladders.micBps(), 0);
  EXPECT_EQ(ladders.studioBps(), 0);
  EXPECT_FALSE(ladders.micNoFEC());
  EXPECT_EQ(ladders.voiceLocked().ceiling(), SoundRate::kNotReported);
  EXPECT_EQ(ladders.voiceLocked().now(), 0);
  EXPECT_EQ(ladders.studioLocked().floor(), 128000);
  EXPECT_EQ(ladders.shareSoundLocked().name(), "the share's sound");
}

TEST_F(SoundLaddersTest, StudioSoundChangingWhileLiveIsShown) {
  ladders.tellSound({.voice_kbps = 128, .studio_kbps = 256});
  Call(2000);
  {
    std::lock_guard lock(s.mu());
    ladders.setStudioLiveLocked(true);
  }
  s.ScriptEstimate({});
  // tellSound leaves entries of its own; cleared here, the count below is of the steps alone.
  journal.Clear();
  std::string log;
  for (int i = 0; i < 5; ++i) log += Step();
  EXPECT_NE(log.find("media: studio sound goes out at 192 kbps of the 256 it may (the uplink is calm)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("media: the voice goes out"), std::string::npos) << "the voice is not live";
  EXPECT_EQ(ladders.studioBps(), 192000);
  EXPECT_EQ(journal.Count("emitMe"), 1u);
}

TEST_F(SoundLaddersTest, TheLoopRunsOnTheEnginesClockAndEndsOnClose) {
  ladders.tellSound({.voice_kbps = 128});
  Call(2000);
  s.ScriptEstimate({});
  std::thread loop([&] { ladders.soundLoop(); });
  for (int i = 0; i < 5; ++i) {
    // Waits until the loop sleeps on the clock; an advance made earlier could pass before the loop
    // had begun its wait.
    ASSERT_TRUE(s.clock.AwaitPending(1));
    s.clock.Advance(milliseconds(500));
  }
  // The loop sleeps again, so the fifth step is done and its climb can be read.
  ASSERT_TRUE(s.clock.AwaitPending(1));
  EXPECT_EQ(ladders.micBps(), 96000) << "climbed 2 s after the first step";
  // Close is what ends soundLoop, so the join has to come after it.
  s.Close();
  loop.join();
}

}  // namespace
}  // namespace orvy::media
