// The small pure pieces: the worker pool, the quit sequence, window state events, whether
// GL is drawn in software, when the caret rests, the main queue.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir.h"
#include "platform/caret_rest.h"
#include "platform/gpu.h"
#include "platform/main_queue.h"
#include "platform/quit.h"
#include "platform/window_state.h"
#include "platform/worker_pool.h"

namespace orvy::platform {
namespace {

TEST(WorkerPool, RunsBeyondItsBoundInOrderOfArrival) {
  WorkerPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> order;
  // Two blockers take both threads; the rest wait their turn.
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  std::promise<void> done;
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      if (order.size() == 5) done.set_value();
    });
  }
  EXPECT_EQ(pool.threads(), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
    release = true;
  }
  cv.notify_all();
  done.get_future().wait();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, StopDropsWaitingWorkAndRefusesMore) {
  WorkerPool pool(1);
  std::promise<void> started, finish;
  auto finish_future = finish.get_future().share();
  std::atomic<int> ran{0};
  pool.Submit([&] {
    started.set_value();
    finish_future.wait();
    ++ran;
  });
  started.get_future().wait();
  pool.Submit([&] { ran += 100; });  // waits behind the first, then is dropped
  std::thread stopper([&] { pool.Stop(); });
  // Stop has begun once the pool refuses work; only then may the first task end.
  while (pool.Submit([] {})) std::this_thread::yield();
  finish.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);
}

// (A task that ends within the grace is waited for: StopDropsWaitingWorkAndRefusesMore.)
TEST(WorkerPool, StopLeavesABlockedTaskBehindAfterItsGrace) {
  const size_t before = WorkerPool::LeftBehind();
  // What the blocked task uses is its own (shared), as a task left behind must hold it.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> started;
  {
    WorkerPool pool(1, std::chrono::milliseconds(100));
    pool.Submit([released, ended, &started] {
      started.set_value();
      released.wait();
      *ended = true;
    });
    started.get_future().wait();
    EXPECT_EQ(pool.Stop(), 1u) << "the blocked task is left behind";
    EXPECT_EQ(WorkerPool::LeftBehind(), before + 1);
    EXPECT_EQ(pool.Stop(), 0u) << "a second stop waits for nothing";
    EXPECT_FALSE(pool.Submit([] {}));
  }
  EXPECT_FALSE(ended->load());
  // The pool is gone; the task goes on and its thread ends with it.
  release->set_value();
  for (int i = 0; i < 1000 && WorkerPool::LeftBehind() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended->load());
  EXPECT_EQ(WorkerPool::LeftBehind(), before);
}

TEST(WorkerPool, ATaskMayStopItsOwnPool) {
  auto pool = std::make_shared<WorkerPool>(1, std::chrono::seconds(30));
  std::promise<size_t> left;
  auto owner = pool;
  pool->Submit([&left, owner]() mutable {
    left.set_value(owner->Stop());
  });
  auto got = left.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "it waited for itself";
  EXPECT_EQ(got.get(), 0u);
}

TEST(QuitSequence, HookDecidesAndShutdownRunsOnce) {
  QuitSequence q;
  int asked = 0, shutdowns = 0;
  bool allow = false;
  auto hook = [&] {
    ++asked;
    return allow;
  };
  EXPECT_FALSE(q.Begin(hook));  // refused: still running
  EXPECT_FALSE(q.quitting());
  allow = true;
  EXPECT_TRUE(q.Begin(hook));
  EXPECT_TRUE(q.quitting());
  EXPECT_FALSE(q.Begin(hook));  // under way: the hook is not asked again
  EXPECT_EQ(asked, 2);
  q.Shutdown([&] { ++shutdowns; });
  q.Shutdown([&] { ++shutdowns; });
  EXPECT_EQ(shutdowns, 1);
}

TEST(WindowStateEvents, Table) {
  using E = WindowEvent;
  struct Case {
    WindowFlags before, after;
    std::vector<WindowEvent> want;
  };
  const WindowFlags normal{}, min{true, false, false}, max{false, true, false}, full{false, false, true},
      min_max{true, true, false};
  const Case cases[] = {
      {normal, min, {E::minimise}},
      {min, normal, {E::unminimise, E::restore}},
      {min_max, max, {E::unminimise}},
      {max, normal, {E::restore}},
      {full, normal, {E::restore}},
      {normal, max, {}},
      {normal, normal, {}},
      {max, min_max, {E::minimise}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(WindowStateEvents(cases[i].before, cases[i].after), cases[i].want) << "case " << i;
  }
}

// The page's compositing goes to the CPU only where GL is drawn there: no render node of a
// graphics card (a card's primary node alone does not draw for an unprivileged client), or
// Mesa told so.
TEST(SoftwareGl, FromTheRenderNodesAndMesasSwitch) {
  struct Case {
    std::vector<std::string> nodes;
    bool folder;
    const char* mesa_software;
    bool want;
  };
  const Case cases[] = {
      {{}, false, nullptr, true},
      {{}, true, nullptr, true},
      {{"card0"}, true, nullptr, true},
      {{"card0", "renderD128"}, true, nullptr, false},
      {{"renderD129"}, true, "", false},
      {{"renderD129"}, true, "0", false},
      {{"renderD128"}, true, "1", true},
      {{"renderD128"}, true, "true", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    orvy::testing::TempDir tmp;
    std::filesystem::path dri = tmp.path() / "dri";
    if (cases[i].folder) std::filesystem::create_directory(dri);
    for (const std::string& n : cases[i].nodes) std::ofstream(dri / n) << "";
    EXPECT_EQ(SoftwareGl(dri.string(), cases[i].mesa_software), cases[i].want) << "case " << i;
  }
}

// The caret rests once the timeout has passed since the last key or click, and a key or a
// click wakes it; with no timeout it never rests.
TEST(CaretRest, RestsAfterTheTimeoutAndWakesOnInput) {
  using std::chrono::seconds;
  struct Step {
    char what;  // 'i' input, 'l' the timer's look
    int at;     // seconds from the start
    bool want;  // Input: wake the caret; Look: rest it
    bool resting;
  };
  struct Case {
    std::optional<seconds> timeout;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Rests at the timeout, not a moment before, and once.
      {seconds(10), {{'l', 9, false, false}, {'l', 10, true, true}, {'l', 30, false, true}}},
      // Input before the timeout moves it on.
      {seconds(10), {{'i', 6, false, false}, {'l', 10, false, false}, {'l', 15, false, false}, {'l', 16, true, true}}},
      // Input wakes a resting caret, and it rests again a timeout later.
      {seconds(10),
       {{'l', 12, true, true}, {'i', 40, true, false}, {'i', 41, false, false}, {'l', 50, false, false},
        {'l', 51, true, true}}},
      // Blinking that never stops never rests.
      {std::nullopt, {{'l', 3600, false, false}, {'i', 3601, false, false}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto start = CaretRest::Clock::time_point{} + std::chrono::hours(1);
    CaretRest rest(cases[i].timeout, start);
    for (const Step& s : cases[i].steps) {
      const auto now = start + seconds(s.at);
      const bool got = s.what == 'i' ? rest.Input(now) : rest.Look(now);
      EXPECT_EQ(got, s.want) << "case " << i << " " << s.what << "@" << s.at;
      EXPECT_EQ(rest.resting(), s.resting) << "case " << i << " " << s.what << "@" << s.at;
    }
  }
  // The next look is due at the timeout after the last input, and none while resting.
  CaretRest rest(seconds(10), CaretRest::Clock::time_point{});
  rest.Input(CaretRest::Clock::time_point{} + seconds(4));
  EXPECT_EQ(rest.NextLook(), CaretRest::Clock::time_point{} + seconds(14));
  EXPECT_TRUE(rest.Look(CaretRest::Clock::time_point{} + seconds(14)));
  EXPECT_EQ(rest.NextLook(), std::nullopt);
  EXPECT_EQ(CaretRest(std::nullopt, {}).NextLook(), std::nullopt);
}

// The number the default main context gives the next source it takes: each attach takes
// one.
guint NextSourceId() {
  GSource* probe = g_idle_source_new();
  const guint id = g_source_attach(probe, nullptr);
  g_source_destroy(probe);
  g_source_unref(probe);
  return id + 1;
}

// Posts from a worker run on the main loop in order, and wake it through the queue's own
// descriptor: none attaches a source to the main context (whose attach wakes the loop while
// holding the context's lock, a second wake-up of the main thread for every post).
TEST(MainQueue, WorkersPostsRunInOrderAndAttachNothingToTheMainContext) {
  auto queue = MainQueue::Create();
  constexpr int kPosts = 40;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  std::atomic<bool> on_main{true};
  const guint before = NextSourceId();
  std::thread worker([&] {
    for (int i = 0; i < kPosts; ++i) {
      queue->Post([&, i] {
        if (!queue->OnMain()) on_main = false;
        std::lock_guard lock(mu);
        ran.push_back(i);
        cv.notify_all();
      });
      // Each post finds the queue idle: the one before has run.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ran.size() == static_cast<size_t>(i + 1); });
    }
  });
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (ran.size() == kPosts) break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  worker.join();
  EXPECT_EQ(NextSourceId(), before + 1) << "posts attached sources to the main context";
  std::vector<int> want(kPosts);
  for (int i = 0; i < kPosts; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(ran, want);
  EXPECT_TRUE(on_main);
}

// A post runs even when its poster held the queue's last reference.
TEST(MainQueue, APostOutlivesTheLastReferenceToTheQueue) {
  bool ran = false;
  std::weak_ptr<MainQueue> weak;
  {
    auto queue = MainQueue::Create();
    weak = queue;
    queue->Post([&] { ran = true; });
  }
  ASSERT_FALSE(weak.expired()) << "the post went with the queue, unrun";
  while (!ran) g_main_context_iteration(nullptr, TRUE);
  // The queue goes with the post it kept itself for.
  EXPECT_TRUE(weak.expired());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace orvy::platform
