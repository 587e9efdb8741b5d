#include "platform/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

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
  for (auto& th : threads) th.join();
  all = q.Take();
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const auto& e : all) {
    int t = e.name[1] - '0';
    EXPECT_EQ(e.json, std::to_string(next[t]++));
  }
}

TEST(EncodeEventBatch, IsOneJsonTextWithValuesAsData) {
  std::string batch = EncodeEventBatch({{"gw:status", "\"online\""},
                                        {"odd\"name</script>", "{\"b\":1,\"a\":\"');alert(1)//\"}"},
                                        {"gw", "null"}});
  auto parsed = nlohmann::ordered_json::parse(batch);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0][0], "gw:status");
  EXPECT_EQ(parsed[0][1], "online");
  EXPECT_EQ(parsed[1][0], "odd\"name</script>");
  EXPECT_EQ(parsed[1][1].dump(), R"({"b":1,"a":"');alert(1)//"})");
  EXPECT_TRUE(parsed[2][1].is_null());
  EXPECT_EQ(EncodeEventBatch({}), "[]");
}

}  // namespace
}  // namespace orvy::platform
