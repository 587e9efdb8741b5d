/*
 * Runs one-shot timers on a single thread. after() files an action under its deadline and id and
 * wakes the thread, which takes the earliest entry and runs it unlocked. The deadlines map mirrors
 * the queue by id, so a stop function can rebuild the queue key; both maps must change together
 * under mu.
 */
#include "media/base/engine_clock.h"

#include <pthread.h>

namespace orvy::media {

SystemClock::SystemClock() : state_(std::make_shared<State>()) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "voice-timers");
    Run();
  });
}

SystemClock::~SystemClock() { Stop(); }

TimePoint SystemClock::now() { return std::chrono::steady_clock::now(); }

StopFn SystemClock::after(Duration d, std::function<void()> action) {
  std::weak_ptr<State> weak = state_;
  uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return [] { return false; };
    id = state_->next_id++;
    TimePoint at = now() + std::max(d, Duration::zero());
    state_->queue.emplace(std::make_pair(at, id), std::move(action));
    state_->deadlines.emplace(id, at);
  }
  // The new timer may be due before the one the thread is sleeping towards, so it has to look
  // again.
  state_->changed.notify_all();
  return [weak, id] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    auto it = s->deadlines.find(id);
    // The action has already been taken to run, was stopped before, or was dropped by Stop().
    if (it == s->deadlines.end()) return false;
    s->queue.erase(std::make_pair(it->second, id));
    s->deadlines.erase(it);
    return true;
  };
}

void SystemClock::Run() {
  std::unique_lock lock(state_->mu);
  while (!state_->stopped) {
    if (state_->queue.empty()) {
      state_->changed.wait(lock);
      continue;
    }
    auto first = state_->queue.begin();
    TimePoint at = first->first.first;
    if (now() < at) {
      state_->changed.wait_until(lock, at);
      // Start over instead of running `first`: during the wait it may have been cancelled or
      // overtaken.
      continue;
    }
    std::function<void()> action = std::move(first->second);
    // From here the stop function answers false, even though the action has yet to start.
    state_->deadlines.erase(first->first.second);
    state_->queue.erase(first);
    lock.unlock();
    action();
    action = nullptr;  // its captures go outside the lock as well
    lock.lock();
  }
}

void SystemClock::Stop() {
  decltype(State::queue) dropped;  // the actions' captures go after the lock is released
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->queue);
    state_->deadlines.clear();
  }
  state_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvy::media
