#include "platform/main_queue.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/log.h"

namespace orvy::platform {

std::shared_ptr<MainQueue> MainQueue::Create() {
  std::shared_ptr<MainQueue> q(new MainQueue());
  q->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q->wake_fd_ < 0) {
    // Without it nothing posted would ever run: the program cannot go on.
    LogLine("platform: no eventfd for the main queue");
    std::abort();
  }
  q->source_ = g_unix_fd_source_new(q->wake_fd_, G_IO_IN);
  g_source_set_priority(q->source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(q->source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&MainQueue::Woken)),
                        new std::weak_ptr<MainQueue>(q),
                        [](void* p) { delete static_cast<std::weak_ptr<MainQueue>*>(p); });
  g_source_attach(q->source_, nullptr);
  return q;
}

MainQueue::~MainQueue() {
  // The watch goes before its descriptor.
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MainQueue::Post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (retired_) {
    new std::function<void()>(std::move(fn));  // deliberately kept: see the header
    return;
  }
  pending_.push_back(std::move(fn));
  if (scheduled_ || stopped_) return;
  scheduled_ = true;
  keep_ = shared_from_this();
  lock.unlock();
  const uint64_t one = 1;
  // Fails only when the counter is full, and then the loop is woken already.
  (void)!write(wake_fd_, &one, sizeof one);
}

int MainQueue::Woken(int fd, unsigned, void* weak_self) {
  // The descriptor is read only while the queue is held: a queue that went meanwhile has
  // closed it, and its number may belong to another file by now.
  std::shared_ptr<MainQueue> q = static_cast<std::weak_ptr<MainQueue>*>(weak_self)->lock();
  if (!q) return G_SOURCE_REMOVE;
  uint64_t count = 0;
  (void)!read(fd, &count, sizeof count);
  std::shared_ptr<MainQueue> keep;
  {
    std::lock_guard lock(q->mu_);
    q->scheduled_ = false;
    keep.swap(q->keep_);
  }
  q->RunPending();
  return G_SOURCE_CONTINUE;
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
