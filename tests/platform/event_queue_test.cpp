/*
 * Exercises the queue that carries named JSON events from any thread to the page. Producers push;
 * the consumer takes everything queued as one batch, and must report it handled before the next
 * can be taken. A wake is signalled only when an idle queue gets its first event. The tests also
 * cover the size bound, which makes other threads wait, and detaching, which drops what is queued
 * and frees those who wait. Threads are synchronised through waiting(), not by sleeping.
 */
#include "platform/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "wait.h"

namespace orvy::platform {
namespace {

TEST(EventQueue, DropsUntilAttachedAndAfterDetach) {
  EventQueue q;
  q.Push("early", "1");
  int wakes = 0;
  q.Attach([&] { ++wakes; });
  q.Push("a", "{\"x\":1}");
  q.Push("b", "\"s\"");
  EXPECT_EQ(wakes, 1);  // one wake per turn from empty
  EXPECT_EQ(q.Take(), (std::vector<PageEvent>{{"a", "{\"x\":1}"}, {"b", "\"s\""}}));
  // False means nothing arrived meanwhile. The queue is idle again, so the next push wakes the
  // consumer anew.
  EXPECT_FALSE(q.Handled());
  q.Push("c", "null");
  EXPECT_EQ(wakes, 2);
  q.Detach();
  q.Push("late", "2");
  EXPECT_TRUE(q.Take().empty());
}

TEST(EventQueue, DropsValuesThatAreNotJson) {
  EventQueue q;
  q.Attach([] {});
  q.Push("bad", "{oops");
  q.Push("empty", "");
  q.Push("good", "[1]");
  EXPECT_EQ(q.Take(), (std::vector<PageEvent>{{"good", "[1]"}}));
}

TEST(EventQueue, KeepsEachThreadsOrder) {
  EventQueue q;
  q.Attach([] {});
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) q.Push("t" + std::to_string(t), std::to_string(i));
    });
  }
  std::vector<PageEvent> all;
  // All 2000 events are pushed before the only Take, so the default bound has to have room for
  // them.
  for (auto& th : threads) th.join();
  all = q.Take();
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const auto& e : all) {
    // Names are "t0" to "t3", one digit, so this reading holds for at most ten threads. Threads
    // may interleave; only the order within each is checked.
    int t = e.name[1] - '0';
    EXPECT_EQ(e.json, std::to_string(next[t]++));
  }
}

TEST(EventQueue, KeepsOneBatchWithThePageAndGathersTheNext) {
  EventQueue q;
  int wakes = 0;
  q.Attach([&] { ++wakes; });
  q.Push("a", "1");
  EXPECT_EQ(q.Take(), (std::vector<PageEvent>{{"a", "1"}}));
  q.Push("b", "2");
  q.Push("c", "3");
  EXPECT_EQ(wakes, 1) << "no wake while a batch is with the page";
  EXPECT_TRUE(q.Take().empty());
  // True tells the consumer to take again: "b" and "c" caused no wake, so without this answer they
  // would lie there.
  EXPECT_TRUE(q.Handled()) << "events wait";
  EXPECT_EQ(q.Take(), (std::vector<PageEvent>{{"b", "2"}, {"c", "3"}}));
  EXPECT_FALSE(q.Handled());
  q.Push("d", "4");
  EXPECT_EQ(wakes, 2);
}

// Three of these fit under kBound, a fourth does not.
const std::string kValue = "\"" + std::string(998, 'x') + "\"";
// A value is 998 letters and two quotes, 1000 bytes. The spare 100 covers names longer than one
// byte, such as "e0", but is far from enough for a fourth event.
constexpr size_t kBound = 3 * (sizeof(PageEvent) + 1000 + 1) + 100;

TEST(EventQueue, TheBoundHoldsAProducerUntilThePageTakesTheQueue) {
  EventQueue q(kBound);
  q.Attach([] {});  // the test is the consumer
  constexpr int kEvents = 10;
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      q.Push("e" + std::to_string(i), kValue);
      ++pushed;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return q.waiting() == 1; }));
  // The fourth Push has not returned, so it isn't counted.
  EXPECT_EQ(pushed.load(), 3);
  std::vector<std::string> got;
  while (got.size() < kEvents) {
    // The producer is either held again or done. The second case is needed for the last events,
    // which may leave the queue below its bound with nobody waiting.
    ASSERT_TRUE(WaitUntil([&] { return q.waiting() == 1 || pushed == kEvents; }));
    auto batch = q.Take();
    EXPECT_LE(batch.size(), 3u);
    for (auto& e : batch) got.push_back(e.name);
    // Without this the next Take would stay empty and the loop would never finish.
    q.Handled();
  }
  producer.join();
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got[i], "e" + std::to_string(i));
}

TEST(EventQueue, AnEventOverTheBoundPassesAlone) {
  // Every event here is larger than 16 bytes, so one is let in only when the queue is empty.
  EventQueue q(16);
  q.Attach([] {});
  std::thread([&] { q.Push("big", kValue); }).join();  // would hang if it waited
  std::atomic<bool> second{false};
  std::thread producer([&] {
    q.Push("next", "1");
    second = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return q.waiting() == 1; }));
  EXPECT_FALSE(second.load());
  // Taking the batch is enough to free the producer: it is joined before Handled is called.
  EXPECT_EQ(q.Take().size(), 1u);
  producer.join();
  q.Handled();
  EXPECT_EQ(q.Take(), (std::vector<PageEvent>{{"next", "1"}}));
}

// The consumer is the main loop: a wait there would be a wait for itself.
TEST(EventQueue, TheConsumersOwnThreadNeverWaits) {
  EventQueue q(kBound);
  q.Attach([] {});
  // Take runs on this thread first, which makes it the consumer. An empty Take leaves no batch
  // outstanding, so the later one works without Handled.
  ASSERT_TRUE(q.Take().empty());
  for (int i = 0; i < 10; ++i) q.Push("main", kValue);
  EXPECT_EQ(q.Take().size(), 10u);
}

TEST(EventQueue, DetachLetsAWaitingProducerGo) {
  EventQueue q(kBound);
  q.Attach([] {});
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      q.Push("e", kValue);
      ++pushed;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return q.waiting() == 1; }));
  q.Detach();
  producer.join();  // the rest of its pushes are dropped at once
  EXPECT_EQ(pushed.load(), 5);
  EXPECT_EQ(q.waiting(), 0u);
  q.Attach([] {});
  // Attaching again starts empty; the three events queued before the detach are gone.
  EXPECT_TRUE(q.Take().empty());
}

TEST(EncodeEventBatch, IsOneJsonTextWithValuesAsData) {
  // The names and values hold quotes, a closing script tag and script-like text, all of which must
  // come back as plain data.
  std::string batch = EncodeEventBatch({{"gw:status", "\"online\""},
                                        {"odd\"name</script>", "{\"b\":1,\"a\":\"');alert(1)//\"}"},
                                        {"gw", "null"}});
  auto parsed = nlohmann::ordered_json::parse(batch);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0][0], "gw:status");
  EXPECT_EQ(parsed[0][1], "online");
  EXPECT_EQ(parsed[1][0], "odd\"name</script>");
  // The keys stay in the order given, "b" before "a"; nlohmann's default json type would sort
  // them.
  EXPECT_EQ(parsed[1][1].dump(), R"({"b":1,"a":"');alert(1)//"})");
  EXPECT_TRUE(parsed[2][1].is_null());
  EXPECT_EQ(EncodeEventBatch({}), "[]");
}

}  // namespace
}  // namespace orvy::platform
