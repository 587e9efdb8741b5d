/*
 * Drives IceWatchdog with made-up times and checks the state it derives from three inputs: agent
 * events, inbound traffic and ticks. Nothing sleeps, because each call is told the time. Two
 * limits run through the tests: 5 s of silence disconnects, and 30 s fails, counted from the last
 * traffic or, before any connection, from Arm.
 */
#include "rtc/ice_watchdog.h"

#include <gtest/gtest.h>

namespace orvy::rtc {
namespace {

using std::chrono::milliseconds;
using Agent = IceWatchdog::Agent;

class IceWatchdogTest : public ::testing::Test {
 protected:
  // Milliseconds after a start fixed once per test, so differences are exact whatever the real
  // clock says.
  IceWatchdog::Time At(int ms) const { return t0_ + milliseconds(ms); }
  IceWatchdog::Time t0_ = IceWatchdog::Clock::now();
  IceWatchdog dog_;
};

TEST_F(IceWatchdogTest, QuietPathDisconnectsThenFails) {
  dog_.Arm(At(0));
  dog_.OnAgent(Agent::checking, At(10));
  EXPECT_EQ(dog_.Tick(At(20)), IceState::checking);
  dog_.OnAgent(Agent::connected, At(100));
  EXPECT_EQ(dog_.Tick(At(100)), IceState::connected);
  dog_.OnInbound(At(1000));
  EXPECT_EQ(dog_.Tick(At(5999)), IceState::connected);
  // The last traffic was at 1000, so the limits fall at 6000 and 31000; each is tested 1 ms early
  // and then exactly.
  EXPECT_EQ(dog_.Tick(At(6000)), IceState::disconnected);
  EXPECT_EQ(dog_.Tick(At(30999)), IceState::disconnected);
  EXPECT_EQ(dog_.Tick(At(31000)), IceState::failed);
  // Final: traffic no longer brings it back.
  dog_.OnInbound(At(31001));
  dog_.OnAgent(Agent::connected, At(31002));
  EXPECT_EQ(dog_.Tick(At(31003)), IceState::failed);
}

TEST_F(IceWatchdogTest, TrafficBringsItBackAndRestartsTheCount) {
  dog_.OnAgent(Agent::connected, At(0));
  EXPECT_EQ(dog_.Tick(At(5000)), IceState::disconnected);
  dog_.OnInbound(At(20000));
  // Read without a Tick: traffic alone restores the state at once.
  EXPECT_EQ(dog_.state(), IceState::connected);
  EXPECT_EQ(dog_.Tick(At(24999)), IceState::connected);
  EXPECT_EQ(dog_.Tick(At(25000)), IceState::disconnected);
  // 25 s after the new silence began, not after the first one.
  EXPECT_EQ(dog_.Tick(At(49999)), IceState::disconnected);
  EXPECT_EQ(dog_.Tick(At(50000)), IceState::failed);
}

TEST_F(IceWatchdogTest, SilenceCountsFromConnectingNotFromArming) {
  dog_.Arm(At(0));
  // Silence starts at 20000 here. Counted from Arm, it would already be past 5 s when the agent
  // connects.
  dog_.OnAgent(Agent::connected, At(20000));
  EXPECT_EQ(dog_.Tick(At(24999)), IceState::connected);
  EXPECT_EQ(dog_.Tick(At(25000)), IceState::disconnected);
}

TEST_F(IceWatchdogTest, ALateTickCoversBothSteps) {
  dog_.OnAgent(Agent::connected, At(0));
  // 40 s passes both limits in one step, so the answer is failed, not disconnected first.
  EXPECT_EQ(dog_.Tick(At(40000)), IceState::failed);
}

TEST_F(IceWatchdogTest, NeverConnectedFailsThirtySecondsAfterTheAnswer) {
  EXPECT_EQ(dog_.Tick(At(60000)), IceState::fresh);  // not armed: no deadline
  dog_.Arm(At(60000));
  dog_.OnAgent(Agent::checking, At(60001));
  EXPECT_EQ(dog_.Tick(At(89999)), IceState::checking);
  // Armed at 60000, so the deadline is 90000; the agent's move to checking at 60001 does not shift
  // it.
  EXPECT_EQ(dog_.Tick(At(90000)), IceState::failed);
}

TEST_F(IceWatchdogTest, AgentFailureAndCloseAreFinal) {
  dog_.OnAgent(Agent::connected, At(0));
  dog_.OnAgent(Agent::failed, At(1));
  EXPECT_EQ(dog_.Tick(At(2)), IceState::failed);
  IceWatchdog other;
  other.OnAgent(Agent::connected, At(0));
  other.Close();
  other.OnInbound(At(1));
  // After Close, neither traffic nor a late agent failure may replace closed.
  other.OnAgent(Agent::failed, At(2));
  EXPECT_EQ(other.Tick(At(100000)), IceState::closed);
}

}  // namespace
}  // namespace orvy::rtc
