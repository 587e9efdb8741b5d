/*
 * Checks the cleaning of captured sound, from its small helpers (click test, delay line, sample
 * arithmetic) up to the whole chain with real denoisers. The chain has two entrances: prepare
 * takes new settings and loads or drops stages, and process cleans one frame of 960 samples with
 * what is there. A test therefore calls prepare before the frames that the settings are meant for.
 * CleanRig stands in for the loading thread with a list of tasks, so a test decides when a model
 * load ends, and its spy sees the stages inside a frame.
 */
#include "media/audio/capture_clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_signals.h"
#include "media/audio/level.h"

namespace orvy::media {
namespace {

const TimePoint kCleanT0 = TimePoint{} + std::chrono::hours(1);

// Between 0 and 1 the share of the dry signal left is 10^(-1.5 * strength): strength 0.5 leaves
// about 0.178, which is 15 dB down, and 0.2 leaves about 0.5, 6 dB down. At or outside the ends
// nothing dry is left, so strength 0 gives the same as 1.
TEST(CaptureClean, NoiseLeftByStrength) {
  struct Case {
    double strength, want;
  };
  const Case cases[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 0}, {0.5, std::pow(10.0, -0.75)}, {0.2, std::pow(10.0, -0.3)}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(NoiseLeft(c.strength), c.want) << c.strength;
}

TEST(CaptureClean, AClickHoldsMostOfItsEnergyInOneEighth) {
  std::vector<int16_t> silent(960, 0), spread = testing::Voiced(0, 960), click(960, 0), two(960, 0);
  // 120 samples are one eighth of a frame. This burst fills the third eighth and holds all the
  // energy; the two bursts in the next line have half each, which is not enough. Silence has no
  // energy to compare and is no click.
  for (int i = 0; i < 120; ++i) click[static_cast<size_t>(i + 240)] = 20000;
  for (int i = 0; i < 120; ++i) two[static_cast<size_t>(i)] = two[static_cast<size_t>(i + 480)] = 20000;
  EXPECT_FALSE(IsClick(silent));
  EXPECT_FALSE(IsClick(spread));
  EXPECT_TRUE(IsClick(click));
  EXPECT_FALSE(IsClick(two));
}

TEST(CaptureClean, DelayLineRestartsWithZerosWhenItsLagChanges) {
  DelayLine line;
  std::vector<int16_t> a(960, 1), b(960, 2), c(960, 3);
  // hold gives back what went in lag samples ago. At a lag of one frame the first call has nothing
  // older than zeros, and the second returns the first frame.
  auto first = line.hold(a, 960);
  EXPECT_EQ(std::vector<int16_t>(first.begin(), first.end()), std::vector<int16_t>(960, 0));
  auto second = line.hold(b, 960);
  EXPECT_EQ(std::vector<int16_t>(second.begin(), second.end()), a);
  // b is still in the line at this point. It is dropped and not played at the new lag, so the
  // output starts with zeros again.
  auto moved = line.hold(c, 1440);
  EXPECT_EQ(std::vector<int16_t>(moved.begin(), moved.end()), std::vector<int16_t>(960, 0));
  EXPECT_EQ(line.lag(), 1440);
}

// The sample arithmetic's edges: single precision, clamping, truncation towards zero on
// both sides of zero.
TEST(CaptureClean, BlendVolumeAndMixDownRoundTowardsZeroAndClamp) {
  struct BlendCase {
    int16_t dry, wet;
    float left;
    int16_t want;
  };
  // The result is left * dry + (1 - left) * wet. Rounding down instead of towards zero would turn
  // -2.5 into -3 and put a small offset on quiet sound.
  const BlendCase blends[] = {
      {10, 0, 0.25f, 2},            // 2.5 -> 2
      {-10, 0, 0.25f, -2},          // -2.5 -> -2
      {0, 3, 0.5f, 1},              // 1.5 -> 1
      {0, -3, 0.5f, -1},            // -1.5 -> -1
      {32767, 32767, 0.3f, 32767},  // stays at the top
      {-32768, -32768, 0.3f, -32768},
      {100, 200, 0.0f, 200},
  };
  for (const BlendCase& c : blends) {
    int16_t frame[1] = {c.wet};
    const int16_t dry[1] = {c.dry};
    Blend(frame, dry, c.left);
    EXPECT_EQ(frame[0], c.want) << c.dry << " " << c.wet << " " << c.left;
  }

  struct VolumeCase {
    int16_t in;
    double volume;
    int16_t want;
  };
  // 20000 * 2 = 40000 does not fit into 16 bits and stops at 32767 instead of wrapping to a
  // negative value. -7 * 0.99 = -6.93 becomes -6.
  const VolumeCase volumes[] = {
      {3, 0.5, 1},      {-3, 0.5, -1},          {20000, 2, 32767}, {-20000, 2, -32768},
      {-32768, 1, -32768}, {7, 1.0000001, 7},   {-7, 0.99, -6},    {1000, 0, 0},
  };
  for (const VolumeCase& c : volumes) {
    int16_t frame[1] = {c.in};
    ApplyVolume(frame, c.volume);
    EXPECT_EQ(frame[0], c.want) << c.in << " x " << c.volume;
  }

  // The sum needs more than 16 bits: 32767 + 32767 = 65534. (-32768 - 32767) / 2 = -32767.5
  // becomes -32767, and (1 - 2) / 2 becomes 0, where a right shift would give -1.
  const int16_t stereo[] = {-32768, -32767, 32767, 32767, 3, 0, -3, 0, 1, -2};
  int16_t mono[5] = {};
  MixDown(stereo, mono);
  EXPECT_EQ(std::vector<int16_t>(std::begin(mono), std::end(mono)), (std::vector<int16_t>{-32767, 32767, 1, -1, 0}));
}

// Tasks run when the test says so, on the test's thread.
struct CleanRig {
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> errors;
  bool failLoad = false;
  std::shared_ptr<EchoRef> ref = std::make_shared<EchoRef>();
  StageSpy spy;
  // Stands after the members its callbacks use, so they are made before it and destroyed after it.
  CaptureClean clean{{ref,
                      [this]() -> CaptureClean::StrongResult {
                        // Read when the load runs, not when the rig is made, so a test can set it
                        // at any time before runTasks.
                        if (failLoad) return Error("deepfilter: the model archive could not be read");
                        return deepfilter::Denoiser::New();
                      },
                      [this](std::function<void()> t) { tasks.push_back(std::move(t)); },
                      [this](const Error& e) { errors.push_back(e.text()); },
                      [this](std::string_view stage, std::span<const int16_t> f) {
                        if (spy) spy(stage, f);
                      }}};
  int frames = 0;
  // A task must not queue another one, as that would change the list being walked.
  void runTasks() {
    for (auto& t : tasks) t();
    tasks.clear();
  }
  // Consecutive calls give consecutive pieces of one signal, 20 ms apart, so the stages hear
  // unbroken speech. out receives the cleaned frame.
  Cleaned frame(const CleanSettings& s, std::vector<int16_t>* out = nullptr) {
    std::vector<int16_t> f = testing::Voiced(static_cast<size_t>(frames) * 960, 960);
    auto c = clean.process(f, s, kCleanT0 + std::chrono::milliseconds(20 * ++frames));
    if (out) *out = f;
    return c;
  }
};

TEST(CaptureClean, TheStrongModelLoadsOffTheThreadAndTheDryLineFollows) {
  CleanRig rig;
  CleanSettings s{.echoCancellation = false, .suppression = true, .strong = true, .noiseStrength = 0.5};
  rig.clean.prepare(s);
  EXPECT_TRUE(rig.clean.strongLoading());
  // prepare has queued the load but not run it, which keeps the slow part off the caller's thread.
  ASSERT_EQ(rig.tasks.size(), 1u);
  // While it loads the standard denoiser does the work.
  rig.frame(s);
  EXPECT_FALSE(rig.clean.strongInUse());
  // The dry signal has to wait as long as the denoiser in use takes, so the lag changes together
  // with the denoiser.
  EXPECT_EQ(rig.clean.dry().lag(), rnnoise::Denoiser::kDelay);
  rig.clean.prepare(s);
  EXPECT_EQ(rig.tasks.size(), 1u);  // one load at a time
  rig.runTasks();
  EXPECT_FALSE(rig.clean.strongLoading());
  rig.frame(s);
  EXPECT_TRUE(rig.clean.strongInUse());
  EXPECT_EQ(rig.clean.dry().lag(), deepfilter::Denoiser::kDelay);
  // Strength 1: nothing dry is kept.
  s.noiseStrength = 1.0;
  rig.clean.prepare(s);
  rig.frame(s);
  EXPECT_TRUE(rig.clean.dry().empty());
  // No longer wanted: gone at once, and a later wish loads again.
  s.strong = false;
  rig.clean.prepare(s);
  rig.frame(s);
  EXPECT_FALSE(rig.clean.strongInUse());
  s.strong = true;
  rig.clean.prepare(s);
  // runTasks had emptied the list, so this one task is a new load; the dropped model was not kept
  // for later.
  EXPECT_EQ(rig.tasks.size(), 1u);
  EXPECT_TRUE(rig.errors.empty());
}

// A load that ends after the wish went frees its model and leaves nothing in use.
TEST(CaptureClean, ALoadThatEndsUnwantedIsDropped) {
  CleanRig rig;
  CleanSettings s{.echoCancellation = false, .suppression = true, .strong = true};
  rig.clean.prepare(s);
  s.strong = false;
  rig.clean.prepare(s);
  // The load finishes here, after the wish was taken back.
  rig.runTasks();
  EXPECT_FALSE(rig.clean.strongLoading());
  // Set without a prepare, so no new load starts. Had the finished model been kept, this frame
  // would use it.
  s.strong = true;
  rig.frame(s);
  EXPECT_FALSE(rig.clean.strongInUse());
}

TEST(CaptureClean, AFailedLoadIsReportedAndStaysFailedUntilNotWanted) {
  CleanRig rig;
  rig.failLoad = true;
  CleanSettings s{.echoCancellation = false, .suppression = true, .strong = true};
  rig.clean.prepare(s);
  rig.runTasks();
  rig.frame(s);
  // The same wish again does not try again, so a broken model is not loaded and reported on every
  // change of settings.
  rig.clean.prepare(s);
  rig.frame(s);
  EXPECT_FALSE(rig.clean.strongInUse());
  EXPECT_TRUE(rig.tasks.empty());
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0], "strong noise suppression: deepfilter: the model archive could not be read");
  // Taking the wish back clears the failure.
  s.strong = false;
  rig.clean.prepare(s);
  s.strong = true;
  rig.clean.prepare(s);
  EXPECT_EQ(rig.tasks.size(), 1u);  // wished again: loads again
}

TEST(CaptureClean, AutoSensitivityAloneListensOnACopy) {
  CleanRig rig;
  CleanSettings s{.echoCancellation = false, .suppression = false, .autoSensitivity = true};
  rig.clean.prepare(s);
  std::vector<int16_t> out;
  std::vector<std::string> stages;
  rig.spy = [&](std::string_view stage, std::span<const int16_t>) { stages.emplace_back(stage); };
  for (int i = 0; i < 5; ++i) rig.frame(s, &out);
  // The fifth frame comes out sample for sample as it went in. The listening works on a copy and
  // happens once per frame, five times in all.
  EXPECT_EQ(out, testing::Voiced(4 * 960, 960));
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "listen"), 5);
}

TEST(CaptureClean, EchoCancellingOffDropsTheCancellerAndOnMakesAFreshOne) {
  CleanRig rig;
  CleanSettings s{.suppression = false, .autoSensitivity = false};
  rig.clean.prepare(s);
  rig.ref->restart();  // the devices start: the canceller starts over once
  Cleaned c = rig.frame(s);
  EXPECT_TRUE(rig.clean.hasEcho());
  EXPECT_EQ(c.echo.echo, -96);
  ASSERT_NE(rig.clean.echo(), nullptr);
  // One reset from making the canceller and one from the restart of the reference. The fresh
  // canceller further down shows 1, which proves that it is a new object and not the old one taken
  // up again.
  EXPECT_EQ(rig.clean.echo()->resets(), 2);
  s.echoCancellation = false;
  rig.clean.prepare(s);
  // prepare alone drops it, before another frame comes.
  EXPECT_EQ(rig.clean.echo(), nullptr);
  rig.frame(s);
  EXPECT_FALSE(rig.clean.hasEcho());
  s.echoCancellation = true;
  rig.clean.prepare(s);
  rig.frame(s);
  EXPECT_TRUE(rig.clean.hasEcho());
  ASSERT_NE(rig.clean.echo(), nullptr);
  EXPECT_EQ(rig.clean.echo()->resets(), 1);
}

// A stage the settings let go of while a frame uses it is freed once that frame ends: the
// frame is held inside (after its click test, before the strong model's turn) while the
// settings path switches the model off, and goes on when that path waits for it.
TEST(CaptureClean, WhatGoesIsFreedOnlyAfterTheFrameUnderWay) {
  CleanRig rig;
  CleanSettings s{.echoCancellation = false, .suppression = true, .strong = true, .noiseStrength = 1.0};
  rig.clean.prepare(s);
  rig.runTasks();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  rig.spy = [&](std::string_view stage, std::span<const int16_t>) {
    // Holds the capture thread in the middle of its frame. go stays true once set, so a later
    // click test passes straight through.
    if (stage != "click") return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  std::vector<std::string> after;
  std::thread capture([&] {
    rig.frame(s);
    after.emplace_back(rig.clean.strongInUse() ? "strong" : "standard");
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  CleanSettings off = s;
  off.strong = false;
  // On a thread of its own, because this call waits for the frame that the test is holding.
  std::thread settings([&] { rig.clean.prepare(off); });
  // Released only once the settings path waits for the frame.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Letting the frame go earlier could end it before prepare gets to its wait, and the test would
  // then show nothing. The limit keeps a broken wait from hanging the test.
  while (!rig.clean.waitingForAFrame() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(rig.clean.waitingForAFrame());
  {
    std::lock_guard lock(mu);
    // Set under mu, so the waiting thread cannot miss the change between its check and its sleep.
    go = true;
  }
  cv.notify_all();
  capture.join();
  settings.join();
  // The frame under way still had the strong model, though the settings had already changed. Both
  // threads are joined, so after can be read without a lock.
  EXPECT_EQ(after, std::vector<std::string>{"strong"});
  rig.spy = nullptr;
  rig.frame(off);
  EXPECT_FALSE(rig.clean.strongInUse());
}

// At a strength between 0 and 1 the dry signal must line up with the denoised one: the
// line lags by the denoiser's own output delay. Two chains hear the same speech, one
// blending and one fully denoised; what the blend added is the dry signal.
TEST(CaptureClean, DryAndDenoisedLineUpForBothDenoisers) {
  auto speech = testing::Speech("Seven silver ships sailed slowly across the quiet harbour tonight.");
  // 96000 samples are two seconds at 48 kHz; less than that means the speech could not be made.
  if (speech.size() < 96000) GTEST_SKIP() << "espeak-ng and sox are needed";
  speech.resize(speech.size() / 960 * 960);
  for (bool strong : {false, true}) {
    CleanRig blended, denoised;
    CleanSettings s{.echoCancellation = false, .suppression = true, .strong = strong, .noiseStrength = 0.5};
    CleanSettings full = s;
    full.noiseStrength = 1.0;
    std::vector<int16_t> mix, wet;
    const auto l = static_cast<float>(NoiseLeft(0.5));
    // Both chains load their model before the first frame, so they switch at the same point and
    // stay comparable. For the standard denoiser there is no task to run.
    blended.clean.prepare(s);
    denoised.clean.prepare(full);
    blended.runTasks();
    denoised.runTasks();
    for (size_t at = 0; at < speech.size(); at += 960) {
      // b copies a before either chain runs, as process overwrites its frame.
      std::vector<int16_t> a(speech.begin() + at, speech.begin() + at + 960), b = a;
      blended.clean.process(a, s, kCleanT0);
      denoised.clean.process(b, full, kCleanT0);
      mix.insert(mix.end(), a.begin(), a.end());
      wet.insert(wet.end(), b.begin(), b.end());
    }
    ASSERT_EQ(blended.clean.strongInUse(), strong);
    std::vector<int16_t> dry(mix.size());
    for (size_t i = 0; i < mix.size(); ++i) {
      // Turns the blend round: from mix = l * dry + (1 - l) * wet follows dry = (mix - (1 - l) *
      // wet) / l. Dividing by l, about 0.178, makes rounding errors some 5.6 times larger, which
      // is small beside speech.
      dry[i] = Clamp16((static_cast<float>(mix[i]) - (1 - l) * static_cast<float>(wet[i])) / l);
    }
    // Skip the first frames (the strong model's switch restarts the line).
    const size_t from = 4 * 960, n = mix.size() - from - 2000;
    auto d = std::span<const int16_t>(dry).subspan(from), w = std::span<const int16_t>(wet).subspan(from);
    // Asked both ways round, so that a lag shows whichever of the two signals is late.
    EXPECT_EQ(testing::BestLag(w, d, n, 1920), 0) << (strong ? "strong" : "standard");
    EXPECT_EQ(testing::BestLag(d, w, n, 1920), 0) << (strong ? "strong" : "standard");
  }
}

}  // namespace
}  // namespace orvy::media
