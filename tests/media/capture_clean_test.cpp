/*
 * Checks how captured voice is cleaned in 20 ms frames of 960 samples, first through the small
 * helpers on fixed input, then through the whole cleaner. Rig hands the cleaner its model loader,
 * task queue and error sink as callbacks, so a load runs only when a test calls runTasks. The
 * cleaner keeps state between frames, so the order of settings changes, frames and task runs is
 * what the later tests are about.
 */
#include "media/capture_clean.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio_signals.h"

namespace orvy::media {
namespace {

const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

TEST(CaptureClean, NoiseLeftByStrength) {
  struct Case {
    double strength, want;
  };
  // Strengths at or below 0 and at or above 1 leave nothing. Between them the wanted factor is
  // 10^(-1.5 * strength): 0.5 gives about 0.178 (15 dB down) and 0.2 about 0.501 (6 dB down).
  const Case cases[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 0}, {0.5, std::pow(10.0, -0.75)}, {0.2, std::pow(10.0, -0.3)}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(NoiseLeft(c.strength), c.want) << c.strength;
}

TEST(CaptureClean, AClickHoldsMostOfItsEnergyInOneEighth) {
  std::vector<int16_t> silent(960, 0), spread = testing::Voiced(0, 960), click(960, 0), two(960, 0);
  // An eighth of 960 samples is 120, so samples 240 to 359 fill exactly the third eighth. In the
  // other signal two equal bursts each hold only half of the energy, which is not enough.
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
  auto first = line.hold(a, 960);
  EXPECT_EQ(std::vector<int16_t>(first.begin(), first.end()), std::vector<int16_t>(960, 0));
  auto second = line.hold(b, 960);
  EXPECT_EQ(std::vector<int16_t>(second.begin(), second.end()), a);
  // The line still holds b at this point; the new lag discards it, so the frame that comes out is
  // all zeros.
  auto moved = line.hold(c, 1440);
  EXPECT_EQ(std::vector<int16_t>(moved.begin(), moved.end()), std::vector<int16_t>(960, 0));
  EXPECT_EQ(line.lag(), 1440);
}

// Tasks run when the test says so, on the test's thread.
struct Rig {
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> errors;
  bool failLoad = false;
  std::shared_ptr<EchoRef> ref = std::make_shared<EchoRef>();
  // The callbacks use tasks, errors and failLoad, and ref is copied in here, so clean must stay
  // declared after all of them.
  CaptureClean clean{{ref,
                      [this]() -> CaptureClean::StrongResult {
                        if (failLoad) return Error("deepfilter: the model archive could not be read");
                        return deepfilter::Denoiser::New();
                      },
                      [this](std::function<void()> t) { tasks.push_back(std::move(t)); },
                      [this](const Error& e) { errors.push_back(e.text()); }}};
  int frames = 0;
  void runTasks() {
    // The loop walks the live vector, so a task must not queue another one while it runs.
    for (auto& t : tasks) t();
    tasks.clear();
  }
  Cleaned frame(const CleanSettings& s, std::vector<int16_t>* out = nullptr) {
    // The offset uses the count before it is raised, so frames join into one unbroken voice: the
    // first starts at sample 0 and is stamped kT0 + 20 ms, the second at sample 960 and kT0 + 40
    // ms.
    std::vector<int16_t> f = testing::Voiced(static_cast<size_t>(frames) * 960, 960);
    auto c = clean.process(f, s, kT0 + std::chrono::milliseconds(20 * ++frames));
    if (out) *out = f;
    return c;
  }
};

TEST(CaptureClean, TheStrongModelLoadsOffTheThreadAndTheDryLineFollows) {
  Rig rig;
  CleanSettings s{.echoCancellation = false, .suppression = true, .strong = true, .noiseStrength = 0.5};
  rig.frame(s);
  EXPECT_TRUE(rig.clean.strongLoading());
  EXPECT_FALSE(rig.clean.strongInUse());
  EXPECT_EQ(rig.clean.dry().lag(), 960);
  ASSERT_EQ(rig.tasks.size(), 1u);
  rig.frame(s);
  EXPECT_EQ(rig.tasks.size(), 1u);  // one load at a time
  rig.runTasks();
  rig.frame(s);
  EXPECT_TRUE(rig.clean.strongInUse());
  EXPECT_EQ(rig.clean.dry().lag(), 1440);
  // Strength 1: nothing dry is kept.
  s.noiseStrength = 1.0;
  rig.frame(s);
  EXPECT_TRUE(rig.clean.dry().empty());
  // No longer wanted: closed at once.
  s.strong = false;
  rig.frame(s);
  EXPECT_FALSE(rig.clean.strongInUse());
  EXPECT_TRUE(rig.errors.empty());
}

TEST(CaptureClean, AFailedLoadIsReportedAndStaysFailedUntilNotWanted) {
  Rig rig;
  rig.failLoad = true;
  CleanSettings s{.echoCancellation = false, .suppression = true, .strong = true};
  rig.frame(s);
  rig.runTasks();
  // Two more frames still want the strong model, yet they neither queue a new load nor report the
  // error again.
  rig.frame(s);
  rig.frame(s);
  EXPECT_TRUE(rig.tasks.empty());
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0], "strong noise suppression: deepfilter: the model archive could not be read");
  s.strong = false;
  // The cleaner sees settings only through a frame, so one must pass with strong off for the
  // failure to be forgotten.
  rig.frame(s);
  s.strong = true;
  rig.frame(s);
  EXPECT_EQ(rig.tasks.size(), 1u);  // wished again: loads again
}

TEST(CaptureClean, AutoSensitivityAloneListensOnACopy) {
  Rig rig;
  CleanSettings s{.echoCancellation = false, .suppression = false, .autoSensitivity = true};
  std::vector<int16_t> out;
  for (int i = 0; i < 5; ++i) rig.frame(s, &out);
  // The fifth frame starts at sample 3840 and must come back sample for sample, although the
  // cleaner listened to it.
  EXPECT_EQ(out, testing::Voiced(4 * 960, 960));
}

TEST(CaptureClean, EchoCancellingOffDropsTheCancellerAndOnMakesAFreshOne) {
  Rig rig;
  CleanSettings s{.suppression = false, .autoSensitivity = false};
  Cleaned c = rig.frame(s);
  EXPECT_TRUE(rig.clean.hasEcho());
  // Nothing was played into ref, so the echo level reads -96.
  EXPECT_EQ(c.echo.echo, -96);
  s.echoCancellation = false;
  rig.frame(s);
  EXPECT_FALSE(rig.clean.hasEcho());
  s.echoCancellation = true;
  rig.frame(s);
  EXPECT_TRUE(rig.clean.hasEcho());
}

}  // namespace
}  // namespace orvy::media
