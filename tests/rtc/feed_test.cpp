// The feed from the transport's thread to a reader: queued for a reader that waits, or handed
// straight to a receiver, those queued before going first, and the end told once.
#include "rtc/feed.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvy::rtc {
namespace {

using namespace std::chrono_literals;

TEST(Feed, WhatWasQueuedGoesFirstThenEachItemAsItComes) {
  Feed<int> feed(8);
  feed.Push(1);
  feed.Push(2);
  std::vector<int> got;
  int ended = 0;
  feed.Receive([&](const int& i) { got.push_back(i); }, [&] { ++ended; });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  feed.Push(3);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  int left = 0;
  EXPECT_EQ(feed.Pop(left, 0ms), BlockingQueue<int>::Outcome::timeout) << "nothing is queued any more";
  // A second receiver is not taken.
  feed.Receive([&](const int&) { ADD_FAILURE() << "the second receiver got an item"; }, nullptr);
  feed.Push(4);
  EXPECT_EQ(got.back(), 4);
  EXPECT_EQ(ended, 0);
  feed.End();
  feed.End();
  feed.Push(5);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(got.back(), 4) << "nothing after the end";
  EXPECT_EQ(feed.Pop(left, 0ms), BlockingQueue<int>::Outcome::closed);
}

TEST(Feed, AReceiverGivenAfterTheEndGetsTheRestAndTheEndAtOnce) {
  Feed<std::string> feed(8);
  feed.Push("a");
  feed.End();
  std::vector<std::string> got;
  feed.Receive([&](const std::string& s) { got.push_back(s); }, [&] { got.push_back("end"); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "end"}));
}

TEST(Feed, AnEndFromTheReceiverItselfEndsItAfterTheItem) {
  Feed<int> feed(8);
  std::vector<std::string> steps;
  feed.Receive(
      [&](const int& i) {
        steps.push_back("item " + std::to_string(i));
        feed.End();  // on the delivering thread: no wait for itself
        steps.push_back("ended in item");
      },
      [&] { steps.push_back("end"); });
  feed.Push(7);
  EXPECT_EQ(steps, (std::vector<std::string>{"item 7", "end", "ended in item"}));
}

// The receiver's owner lets go of what it uses once the end is told: an End from another
// thread must wait until the item being delivered has been taken.
TEST(Feed, AnEndFromAnotherThreadWaitsForTheItemInProgress) {
  Feed<int> feed(8);
  std::mutex mu;
  std::vector<std::string> steps;
  auto step = [&](const std::string& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  };
  std::promise<void> in_item, release, waiting;
  std::shared_future<void> released = release.get_future().share();
  feed.Receive(
      [&](const int&) {
        in_item.set_value();
        released.wait();
        step("item taken");
      },
      [&] { step("end"); });
  feed.SetWaitingHook([&] { waiting.set_value(); });
  std::thread transport([&] { feed.Push(1); });
  in_item.get_future().wait();
  std::thread closer([&] { feed.End(); });
  const bool waited = waiting.get_future().wait_for(10s) == std::future_status::ready;
  release.set_value();
  transport.join();
  closer.join();
  EXPECT_TRUE(waited) << "the end did not wait for the delivery";
  EXPECT_EQ(steps, (std::vector<std::string>{"item taken", "end"}));
}

TEST(Feed, WithoutAReceiverTheQueueDropsWhatDoesNotFit) {
  Feed<int> feed(2);
  for (int i = 0; i < 5; ++i) feed.Push(i);
  EXPECT_EQ(feed.dropped(), 3u);
  int got = -1;
  ASSERT_EQ(feed.Pop(got, 0ms), BlockingQueue<int>::Outcome::item);
  EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace orvy::rtc
