// What the transport's thread hands one reader (a remote track's packets, a sender's RTCP):
// queued for a thread that waits for it, or, once a receiver is given (Receive), handed
// straight to that receiver on the transport's thread, so that no thread wakes for each
// packet. A receiver must be cheap and never wait: it holds up every packet behind it.
//
// Threads: Push comes from the transport's thread. Receive comes from that thread too (the
// connection's track handler runs there) or before anything is pushed, so that no packet
// overtakes the ones queued before it. End and the queue's reads come from any thread.
// Lock: mu_ guards receiver_, busy_, delivering_ and ended_; the receiver runs without it
// (the queue's own lock is taken under it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rtc/blocking_queue.h"

namespace orvy::rtc {

template <class T>
class Feed {
 public:
  explicit Feed(size_t capacity) : queue_(capacity) {}

  // Hands the item to the receiver, or queues it (dropped when the queue is full).
  void Push(T item) {
    std::shared_ptr<const Receiver> to;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (!receiver_) {
        queue_.Push(std::move(item));
        return;
      }
      to = receiver_;
      Enter();
    }
    to->receive(item);
    Leave();
  }

  // Ends the feed: the queue's reads end once it is empty; a receiver's `ended` runs once
  // the item it may be busy with has been taken (at once on the receiver's own thread).
  void End() {
    std::shared_ptr<const Receiver> to;
    {
      std::unique_lock lock(mu_);
      if (ended_) return;
      ended_ = true;
      to = receiver_;
      if (delivering_ != std::this_thread::get_id() && busy_ != 0) {
        if (waiting_hook_) waiting_hook_();
        idle_.wait(lock, [this] { return busy_ == 0; });
      }
    }
    queue_.Close();
    if (to && to->ended) to->ended();
  }

  // From now on items go to `receive`, those queued already first; `ended` runs when the
  // feed ends (at once when it has already). Once; later calls are ignored.
  void Receive(std::function<void(const T&)> receive, std::function<void()> ended) {
    auto to = std::make_shared<const Receiver>(Receiver{std::move(receive), std::move(ended)});
    std::vector<T> queued;
    bool was_ended = false;
    {
      std::lock_guard lock(mu_);
      if (receiver_) return;
      receiver_ = to;
      T item;
      while (queue_.Pop(item, std::chrono::milliseconds(0)) == BlockingQueue<T>::Outcome::item) {
        queued.push_back(std::move(item));
      }
      was_ended = ended_;
      Enter();
    }
    for (const T& item : queued) to->receive(item);
    Leave();
    if (was_ended && to->ended) to->ended();
  }

  // The queue's side, for a reader that waits.
  typename BlockingQueue<T>::Outcome Pop(T& out, std::optional<std::chrono::milliseconds> timeout) {
    return queue_.Pop(out, timeout);
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  uint64_t dropped() const { return queue_.dropped(); }

  // Tests: runs, under the feed's lock, when an End has to wait for a delivery in progress.
  void SetWaitingHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    waiting_hook_ = std::move(hook);
  }

 private:
  struct Receiver {
    std::function<void(const T&)> receive;
    std::function<void()> ended;
  };

  // With mu_ held: a delivery begins on this thread.
  void Enter() {
    ++busy_;
    delivering_ = std::this_thread::get_id();
  }
  void Leave() {
    {
      std::lock_guard lock(mu_);
      if (--busy_ == 0) delivering_ = std::thread::id();
    }
    idle_.notify_all();
  }

  BlockingQueue<T> queue_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::shared_ptr<const Receiver> receiver_;
  int busy_ = 0;
  std::thread::id delivering_;
  bool ended_ = false;
  std::function<void()> waiting_hook_;
};

}  // namespace orvy::rtc
