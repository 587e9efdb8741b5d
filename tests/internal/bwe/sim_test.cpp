// The estimator on the simulated network. The thresholds follow from the estimator's
// own constants, not from an ideal controller; where it behaves poorly by design, the
// behaviour is pinned so that a change to it is noticed.
#include "sim/network_sim.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvy::bwe::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Scenario Named(const std::string& name, size_t variant = 0) {
  auto all = ScenariosNamed(name);
  if (all.size() <= variant) ADD_FAILURE() << "no scenario " << name;
  return all.at(variant);
}

const Sample& At(const sim::Run& run, Duration t) {
  for (const Sample& s : run.samples) {
    if (s.t >= t) return s;
  }
  return run.samples.back();
}

TEST(NetworkSim, Deterministic) {
  sim::Run a = Simulate(Named("reordering"));
  sim::Run b = Simulate(Named("reordering"));
  ASSERT_EQ(a.samples.size(), b.samples.size());
  for (size_t i = 0; i < a.samples.size(); ++i) EXPECT_EQ(a.samples[i].target, b.samples[i].target);
  EXPECT_EQ(a.feedbacks, b.feedbacks);
}

TEST(NetworkSim, ConstantRateDeepBuffer) {
  sim::Run run = Simulate(Named("constant-deep"));  // 2.5 Mbps, 300 ms buffer, 50 ms one way
  ASSERT_TRUE(run.ceilingLearned.has_value());
  // Pinned: from the 6 Mbps start the buffer fills faster than the trend detector can
  // see a slope, the queue then stands at the buffer's depth (a flat delay), and only
  // loss control works the target down; the queue stays until a ceiling is learned.
  EXPECT_GE(QueuePercentile(run, seconds(1), *run.ceilingLearned, 0.5), milliseconds(200));
  EXPECT_LE(*run.ceilingLearned, seconds(20));
  // Once the ceiling holds the target at 90 % of it
  Duration from = seconds(20), to = run.scenario.duration;
  double carried = 0;
  for (const PacketRecord& r : run.packets) {
    if (!r.bufferDrop && r.left >= from && r.left < to) carried += 8.0 * double(r.bytes);
  }
  EXPECT_GE(carried / (2.5e6 * Seconds(to - from)), 0.80);
  EXPECT_LE(QueuePercentile(run, from, to, 0.95), milliseconds(60));
  EXPECT_LE(LossBetween(run, from, to), 0.01);
}

TEST(NetworkSim, ShallowBufferNeverLearnsACeiling) {
  // 30 ms of buffer: the queue never persists for 150 ms, so no overflow reaches the
  // ceiling; loss control alone keeps the rate, near the link with steady loss.
  sim::Run run = Simulate(Named("constant-shallow"));
  EXPECT_FALSE(run.ceilingLearned.has_value());
  const Phase& steady = run.phases.at(1);
  EXPECT_GE(steady.utilisation, 0.95);
  EXPECT_LE(steady.q95, milliseconds(30));
  // Pinned: about 9 % of the packets are lost for good; the 10 % cut line of loss
  // control sits just above it.
  EXPECT_GT(steady.loss, 0.05);
  EXPECT_LT(steady.loss, 0.12);
}

TEST(NetworkSim, StepDown) {
  sim::Run run = Simulate(Named("step-down"));  // 2.5 then 0.6 Mbps at 40 s
  const Phase& down = run.phases.at(1);
  ASSERT_TRUE(down.converge.has_value());
  // Pinned: 2.7 s, not 1.5 s. While the ceiling held the target, rate control kept the
  // 5.1 Mbps of its first, gentle cut (0.85 x target when acked is under half of it)
  // and loss control grew 8 % a second to about 22 Mbps; after the step the delay cuts
  // are again 0.85 x rate control's own target, so the target falls through loss
  // control's 500 ms windows.
  EXPECT_GT(*down.converge, milliseconds(1500));
  EXPECT_LE(*down.converge, milliseconds(3000));
  const Sample& before = At(run, seconds(39));
  EXPECT_GT(before.delayTarget, 2 * before.target);
  EXPECT_GT(before.lossTarget, 4 * before.target);
}

TEST(NetworkSim, SlowDeepBufferedUplink) {
  sim::Run run = Simulate(Named("slow-deep"));  // 1 Mbps, 300 ms buffer, 6 Mbps start
  ASSERT_TRUE(run.ceilingLearned.has_value());
  EXPECT_LE(*run.ceilingLearned, seconds(20));
  Duration after = *run.ceilingLearned + seconds(1);
  EXPECT_LT(QueuePercentile(run, after, run.scenario.duration, 0.95), milliseconds(100));
  // Pinned: a standing queue at the buffer's depth until then
  EXPECT_GE(QueuePercentile(run, seconds(1), *run.ceilingLearned, 0.5), milliseconds(200));
}

TEST(NetworkSim, BloatedBufferIsLeftToTheDelayDetector) {
  // A second of buffer fills slowly enough for the trend detector: no ceiling is
  // learned, and the delay-based control keeps the queue short once drained.
  sim::Run run = Simulate(Named("slow-bloated"));
  EXPECT_FALSE(run.ceilingLearned.has_value());
  EXPECT_LT(QueuePercentile(run, seconds(20), run.scenario.duration, 0.95), milliseconds(100));
  // Pinned: the gentle first cut leaves a full second of queue for several seconds
  EXPECT_GE(QueuePercentile(run, seconds(1), seconds(3), 0.5), milliseconds(900));
}

TEST(NetworkSim, Rfc8867StepsWithALearnedCeiling) {
  for (size_t v = 0; v < 2; ++v) {
    sim::Run run = Simulate(Named("rfc8867-5.1", v));
    ASSERT_EQ(run.phases.size(), 4u);
    ASSERT_TRUE(run.ceilingLearned.has_value());
    // Pinned: the ceiling learned at 1 Mbps holds the target under 1 Mbps after the
    // rise to 2.5 Mbps; the link is mostly idle for the whole phase.
    const Phase& rise = run.phases[1];
    EXPECT_LT(rise.utilisation, 0.5) << v;
    EXPECT_FALSE(rise.converge.has_value()) << v;
    EXPECT_LE(At(run, seconds(59)).ceiling, 1'100'000) << v;
    // the drop to 0.6 Mbps is followed, slowly
    ASSERT_TRUE(run.phases[2].converge.has_value()) << v;
    EXPECT_LE(*run.phases[2].converge, seconds(15)) << v;
  }
}

TEST(NetworkSim, FeedbackBlackout) {
  sim::Run run = Simulate(Named("blackout"));  // feedback lost from 20 s to 23.5 s
  int64_t before = At(run, seconds(20)).target;
  int64_t during = At(run, seconds(23) + milliseconds(600)).target;
  // three cuts to 0.8 of the target, just after 1, 2 and 3 s without feedback
  EXPECT_NEAR(double(during), 0.512 * double(before), 0.01 * double(before));
  EXPECT_EQ(At(run, seconds(22)).target, At(run, seconds(21) + milliseconds(500)).target);
  // and the target comes back once feedback does
  EXPECT_GE(At(run, seconds(39)).target, before * 8 / 10);
  EXPECT_LT(LossBetween(run, seconds(20), seconds(40)), 0.01);
}

TEST(NetworkSim, ReorderingIsNotLoss) {
  sim::Run run = Simulate(Named("reordering"));  // 5 % of packets 20 ms late
  EXPECT_LE(LossBetween(run, seconds(20), run.scenario.duration), 0.01);
  for (const Sample& s : run.samples) {
    if (s.t >= seconds(20)) {
      EXPECT_LT(s.loss, 0.1) << Seconds(s.t);
    }
  }
  EXPECT_GE(run.phases.at(1).utilisation, 0.8);
}

TEST(NetworkSim, ResetForgetsCeilingAndLink) {
  Scenario s = Named("constant-deep");
  bwe::Snapshot before, after;
  s.actions.push_back({seconds(30), [&](Estimator& e) {
                         before = e.Snapshot();
                         e.Reset(100'000);
                         after = e.Snapshot();
                       }});
  (void)Simulate(s);
  ASSERT_GT(before.Ceiling, 0);
  ASSERT_GT(before.LinkUpper, 0);
  EXPECT_FALSE(before.Starting);
  // the ceiling held the target while both controllers stood above it
  ASSERT_LT(before.Target, std::min(before.DelayTarget, before.LossTarget));
  // a rate below the cap: both controllers restart from the cap, so the target stays
  EXPECT_TRUE(after.Starting);
  EXPECT_EQ(after.LinkUpper, 0);
  EXPECT_EQ(after.Ceiling, 0);
  EXPECT_EQ(after.DelayTarget, before.Target);
  EXPECT_EQ(after.LossTarget, before.Target);
  EXPECT_EQ(after.Target, before.Target);
}

TEST(NetworkSim, ShareStartUnderALearnedCeiling) {
  // Pinned: on the 1 Mbps link the share's 1.5 Mbps queues up to most of the buffer
  // before the delay detector cuts; on the 2.5 Mbps link the queue stays short.
  const Duration q95[] = {milliseconds(260), milliseconds(40)};
  for (size_t v = 0; v < 2; ++v) {
    Scenario s = Named("share-start", v);  // 1 Mbps, then 2.5 Mbps; reset at 30 s
    bwe::Snapshot before, after;
    auto reset = s.actions.at(0).fn;
    s.actions.at(0).fn = [&, reset](Estimator& e) {
      before = e.Snapshot();
      reset(e);
      after = e.Snapshot();
    };
    sim::Run run = Simulate(s);
    ASSERT_GT(before.Ceiling, 0) << v;
    ASSERT_LT(before.Target, std::min(before.DelayTarget, before.LossTarget)) << v;
    // the target goes to the share's rate or stays at the old cap, whichever is higher,
    // not to where the capped controllers had wandered
    EXPECT_EQ(after.Target, std::max(before.Target, kShareStart)) << v;
    EXPECT_EQ(after.DelayTarget, after.Target) << v;
    EXPECT_EQ(after.LossTarget, after.Target) << v;
    const Phase& start = run.phases.at(1);  // 30-32 s
    EXPECT_LE(start.loss, 0.01) << v;
    EXPECT_LT(start.q95, q95[v]) << v;
    EXPECT_LE(run.phases.at(2).loss, 0.01) << v;
  }
}

TEST(NetworkSim, TablePrintsEveryPhase) {
  sim::Run run = Simulate(Named("rfc8867-5.1"));
  std::ostringstream out;
  PrintTable(out, run);
  std::string t = out.str();
  for (const char* row : {"0-40 s", "40-60 s", "60-80 s", "80-100 s", "ceiling learned"}) {
    EXPECT_NE(t.find(row), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace orvy::bwe::sim
