// A bounded queue between the transport's thread, which must never wait, and a reader
// that may: Push drops what does not fit, Pop waits. Closing ends every Pop, after what
// was queued has been taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace orvy::rtc {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}

  // False when the item was dropped: the queue is full or closed.
  bool Push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) {
        if (!closed_) ++dropped_;
        return false;
      }
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  enum class Outcome { item, closed, timeout };
  // Waits for an item, the close, or the time-out (none: no time-out).
  Outcome Pop(T& out, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return !items_.empty() || closed_; };
    if (timeout) {
      if (!ready_.wait_for(lock, *timeout, ready)) return Outcome::timeout;
    } else {
      ready_.wait(lock, ready);
    }
    if (items_.empty()) return Outcome::closed;
    out = std::move(items_.front());
    items_.pop_front();
    return Outcome::item;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace orvy::rtc
