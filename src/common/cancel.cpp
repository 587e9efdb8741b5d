/*
 * Records the first cause under the lock, then wakes sleepers and runs the watchers on the
 * canceling thread. A child is tied to its parent by an ordinary watcher, which its destructor
 * removes through Forget. One condition variable serves both SleepFor, waiting for a cause, and
 * Forget, waiting for callbacks to finish.
 */
#include "common/cancel.h"

#include <vector>

namespace orvy {

Error CancelSignal::Canceled() { return Error("canceled", ErrorKind::canceled); }

std::shared_ptr<CancelSignal> CancelSignal::Make() {
  std::shared_ptr<CancelSignal> s(new CancelSignal());
  s->self_ = s;
  return s;
}

std::shared_ptr<CancelSignal> CancelSignal::Child() {
  std::shared_ptr<CancelSignal> child = Make();
  std::weak_ptr<CancelSignal> weak_child = child;
  std::weak_ptr<CancelSignal> weak_parent = self_;
  // Weak pointers keep the parent's watcher from holding the child alive. If the parent is already
  // canceled this runs at once and locks the child's mu_, so that lock is taken only afterwards.
  uint64_t id = OnCancel([weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (c && p) c->Cancel(p->cause().value_or(Canceled()));
  });
  std::lock_guard lock(child->mu_);
  child->parent_ = self_;
  child->parent_watch_ = id;
  return child;
}

CancelSignal::~CancelSignal() {
  if (auto p = parent_.lock()) p->Forget(parent_watch_);
}

void CancelSignal::Cancel(Error cause) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (cause_) return;
    cause_ = std::move(cause);
    // Moved out so that callbacks run unlocked and may call back into this signal.
    for (auto& [id, fn] : watchers_) fns.push_back(std::move(fn));
    watchers_.clear();
    firing_ = true;
    firing_thread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& fn : fns) fn();
  {
    std::lock_guard lock(mu_);
    firing_ = false;
  }
  cv_.notify_all();
}

bool CancelSignal::canceled() const {
  std::lock_guard lock(mu_);
  return cause_.has_value();
}

std::optional<Error> CancelSignal::cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

uint64_t CancelSignal::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cause_) {
      uint64_t id = next_id_++;
      watchers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelSignal::Forget(uint64_t id) {
  std::unique_lock lock(mu_);
  watchers_.erase(id);
  // A callback that calls Forget, directly or by destroying a child, would otherwise wait for
  // itself forever.
  if (firing_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return !firing_; });
  }
}

bool CancelSignal::SleepFor(std::chrono::nanoseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, until, [&] { return cause_.has_value(); });
}

}  // namespace orvy
