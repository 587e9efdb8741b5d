#include "platform/main_queue.h"

#include <glib.h>

namespace orvy::platform {

std::shared_ptr<MainQueue> MainQueue::Create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

void MainQueue::Post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (retired_) {
    new std::function<void()>(std::move(fn));  // deliberately kept: see the header
    return;
  }
  pending_.push_back(std::move(fn));
  if (scheduled_ || stopped_) return;
  scheduled_ = true;
  lock.unlock();
  auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::Drain, self,
                  [](void* p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
}

int MainQueue::Drain(void* self) {
  MainQueue& q = **static_cast<std::shared_ptr<MainQueue>*>(self);
  {
    std::lock_guard lock(q.mu_);
    q.scheduled_ = false;
  }
  q.RunPending();
  return G_SOURCE_REMOVE;
}

void MainQueue::RunPending() {
  std::deque<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    run.swap(pending_);
  }
  for (auto& fn : run) {
    fn();
    fn = nullptr;
  }
}

bool MainQueue::RunAndWait(std::function<void()> fn) {
  if (OnMain()) {
    fn();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
  }
  Post([this, fn = std::move(fn), done] {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    fn();
    Complete([&] { *done = true; });
  });
  return Wait([&] { return *done; });
}

bool MainQueue::Wait(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return done() || stopped_; });
  return done();
}

void MainQueue::Complete(const std::function<void()>& change) {
  {
    std::lock_guard lock(mu_);
    change();
  }
  changed_.notify_all();
}

void MainQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void MainQueue::Flush() { RunPending(); }

void MainQueue::Retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
}

}  // namespace orvy::platform
