/*
 * Exercises cancel signals on one thread and across two: how a cancel and its cause travel down
 * from parent to child, when watches run, and how sleeping and forgetting behave while another
 * thread cancels.
 */
#include "common/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvy {
namespace {

using namespace std::chrono_literals;

// The second Cancel changes nothing: the grandchild, two levels down, still reports the stall, and
// the child's watch has run once.
TEST(CancelSignal, FirstCauseWinsAndChildrenFollow) {
  CancelPtr parent = CancelSignal::Make();
  CancelPtr child = parent->Child();
  CancelPtr grandchild = child->Child();
  int fired = 0;
  child->OnCancel([&] { ++fired; });
  parent->Cancel(Error("nothing went out for a while", ErrorKind::stall));
  parent->Cancel(Error("later"));
  EXPECT_TRUE(child->canceled());
  EXPECT_TRUE(grandchild->canceled());
  EXPECT_EQ(grandchild->cause()->text(), "nothing went out for a while");
  EXPECT_TRUE(grandchild->cause()->is(ErrorKind::stall));
  EXPECT_EQ(fired, 1);
  // Watching a canceled signal runs at once.
  child->OnCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(CancelSignal, ACanceledChildLeavesItsParent) {
  CancelPtr parent = CancelSignal::Make();
  CancelPtr child = parent->Child();
  child->Cancel();
  EXPECT_FALSE(parent->canceled());
  EXPECT_EQ(child->cause()->text(), "canceled");
  EXPECT_TRUE(child->cause()->is(ErrorKind::canceled));
  child.reset();  // forgets its watch on the parent
  // Nothing is expected afterwards; the call itself is the test, as a watch left behind would
  // reach for the released child.
  parent->Cancel();
}

TEST(CancelSignal, ForgottenWatchesDoNotRun) {
  CancelPtr s = CancelSignal::Make();
  bool ran = false;
  uint64_t id = s->OnCancel([&] { ran = true; });
  s->Forget(id);
  s->Cancel();
  EXPECT_FALSE(ran);
}

TEST(CancelSignal, SleepEndsEarlyOnCancel) {
  CancelPtr s = CancelSignal::Make();
  EXPECT_TRUE(s->SleepFor(1ms));
  // The cancel may land before the sleep begins or during it, and both must give false. A missed
  // wake-up would show as an hour's wait.
  std::thread t([&] { s->Cancel(); });
  EXPECT_FALSE(s->SleepFor(1h));
  t.join();
  EXPECT_FALSE(s->SleepFor(1h));  // already canceled: no wait at all
}

TEST(CancelSignal, ForgetWaitsForARunningWatch) {
  CancelPtr s = CancelSignal::Make();
  std::atomic<bool> in_watch{false}, done{false};
  uint64_t id = s->OnCancel([&] {
    in_watch = true;
    std::this_thread::sleep_for(20ms);
    done = true;
  });
  // Waiting for `in_watch` makes sure Forget meets a watch that is already running. Called
  // earlier, it could remove the watch before it ran, and `done` would stay false.
  std::thread t([&] { s->Cancel(); });
  while (!in_watch) std::this_thread::yield();
  s->Forget(id);
  EXPECT_TRUE(done);  // after Forget the watch's captures may go
  t.join();
}

}  // namespace
}  // namespace orvy
