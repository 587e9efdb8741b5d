// A cancellation signal shared by whoever may cancel and the work that watches it.
// Signals form a tree: a child is canceled with its parent (and its parent's cause)
// or on its own, and canceling a child leaves the parent alone.
//
// Lock: mu_ guards every field. Watch callbacks run with no lock held; Forget waits
// for a callback that is running on another thread, so after Forget returns the
// callback's captures may be freed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/error.h"

namespace orvy {

class CancelSignal {
 public:
  // The cause of a plain cancellation: "canceled", of kind canceled.
  static Error Canceled();

  static std::shared_ptr<CancelSignal> Make();
  // A signal that is canceled when this one is.
  std::shared_ptr<CancelSignal> Child();

  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // The first call wins and keeps its cause; later calls do nothing.
  void Cancel(Error cause = Canceled());
  bool canceled() const;
  // The cause once canceled.
  std::optional<Error> cause() const;

  // Runs fn once when the signal is canceled; at once, on this thread, when it
  // already is. Returns an id for Forget.
  uint64_t OnCancel(std::function<void()> fn);
  void Forget(uint64_t id);

  // Sleeps for d unless canceled first; returns whether the whole duration passed.
  bool SleepFor(std::chrono::nanoseconds d);

 private:
  CancelSignal() = default;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> cause_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> watchers_;
  bool firing_ = false;
  std::thread::id firing_thread_;
  // The parent's watch that cancels this child.
  std::weak_ptr<CancelSignal> parent_;
  uint64_t parent_watch_ = 0;
  std::weak_ptr<CancelSignal> self_;
};

using CancelPtr = std::shared_ptr<CancelSignal>;

}  // namespace orvy
