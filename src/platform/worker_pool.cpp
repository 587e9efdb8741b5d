#include "platform/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log.h"

namespace orvy::platform {

namespace {

std::atomic<size_t> g_left_behind{0};

}  // namespace

// What the threads share with the pool, and keep when they are left behind. mu guards every
// field. A thread is in `live` from its start until it leaves its loop; those in `abandoned`
// were left behind by Stop and count in g_left_behind until they leave.
struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable wake;   // work arrived, or the pool stops
  std::condition_variable ended;  // a thread left its loop
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::set<std::thread::id> live;
  std::set<std::thread::id> abandoned;
};

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds grace)
    : max_threads_(max_threads == 0 ? 1 : max_threads), grace_(grace), s_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::LeftBehind() { return g_left_behind.load(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(s_->mu);
  if (s_->stopping) return false;
  s_->queue.push_back(std::move(task));
  if (s_->idle < s_->queue.size() && s_->threads.size() < max_threads_) {
    // The thread takes mu before its loop, so it is live before it can leave.
    s_->threads.emplace_back([s = s_] { Loop(s); });
    s_->live.insert(s_->threads.back().get_id());
  } else {
    s_->wake.notify_one();
  }
  return true;
}

size_t WorkerPool::Stop() {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    dropped.swap(s_->queue);
    threads.swap(s_->threads);
  }
  s_->wake.notify_all();
  dropped.clear();  // outside the lock: a dropped task may own things that submit on destruction

  std::vector<std::thread> finished;
  size_t left = 0;
  {
    std::unique_lock lock(s_->mu);
    // A task stopping its own pool waits for the others only.
    auto others_done = [&] {
      for (const auto& t : threads) {
        if (t.get_id() != self && s_->live.count(t.get_id()) != 0) return false;
      }
      return true;
    };
    s_->ended.wait_for(lock, grace_, others_done);
    for (auto& t : threads) {
      std::thread::id id = t.get_id();
      if (s_->live.count(id) == 0) {
        finished.push_back(std::move(t));
        continue;
      }
      if (id != self) {
        s_->abandoned.insert(id);
        ++left;
      }
      t.detach();
    }
    g_left_behind += left;
  }
  for (auto& t : finished) t.join();  // they have left their loops: only their exit remains
  if (left > 0) Logf("platform: stopped without waiting for %zu running operation(s)", left);
  return left;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads.size();
}

void WorkerPool::Loop(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    s->wake.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (s->stopping) break;
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroyed outside the lock too
    lock.lock();
  }
  std::thread::id id = std::this_thread::get_id();
  s->live.erase(id);
  if (s->abandoned.erase(id) != 0) --g_left_behind;
  s->ended.notify_all();
}

}  // namespace orvy::platform
