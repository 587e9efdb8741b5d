/*
 * Runs posted jobs in order on one thread, with at most one repeating timer beside them. Jobs,
 * timer and closed flag change under the mutex, but Run releases it around a job or tick, so
 * either may post or re-arm. Waiting jobs go before a due tick.
 */
#include "media/share/share_queue.h"

#include <sys/prctl.h>

#include <future>

namespace orvy::media {

ShareQueue::ShareQueue() : thread_([this] { Run(); }) {}

ShareQueue::~ShareQueue() { Close(); }

void ShareQueue::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

bool ShareQueue::Sync(const std::function<void()>& job) {
  // Waiting here on the queue's own thread would never end, since that thread must run the job.
  if (OnQueue()) {
    job();
    return true;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back([&] {
      job();
      done.set_value();
    });
    cv_.notify_one();
  }
  finished.wait();
  return true;
}

void ShareQueue::Arm(Duration interval, Duration leeway, std::function<void()> tick) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  timer_ = Timer{std::chrono::steady_clock::now() + interval, interval, leeway, std::move(tick)};
  cv_.notify_one();
}

void ShareQueue::Disarm() {
  std::lock_guard lock(mu_);
  timer_.reset();
}

void ShareQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    timer_.reset();
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void ShareQueue::Run() {
  Duration slack{};
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes here, not under the lock
      lock.lock();
      continue;
    }
    // Checked only once the jobs are gone, so a Sync accepted before Close still finishes.
    if (closed_) return;
    if (!timer_) {
      cv_.wait(lock);
      continue;
    }
    if (timer_->leeway != slack) {
      slack = timer_->leeway;
      // At least 1 ns: 0 would put the thread back on the process's default slack.
      prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(std::max<int64_t>(
                                   1, std::chrono::duration_cast<std::chrono::nanoseconds>(slack).count())));
    }
    TimePoint now = std::chrono::steady_clock::now();
    if (now < timer_->next) {
      cv_.wait_until(lock, timer_->next);
      continue;
    }
    // A tick later than the leeway restarts the schedule, so missed ticks do not come in a burst.
    // Due at 500 ms, with interval 100 and leeway 10: woken at 505, next is 600; at 530, it is
    // 630.
    timer_->next = now - timer_->next > timer_->leeway ? now + timer_->interval : timer_->next + timer_->interval;
    // Copied because timer_ may be replaced or reset while the tick runs unlocked.
    auto tick = timer_->tick;
    lock.unlock();
    tick();
    tick = nullptr;
    lock.lock();
  }
}

}  // namespace orvy::media
