// The share-frame hub: encoded video frames of watched streams wait here as byte records
// until the page's long poll on "/orvy/frames" takes them all at once.
//
// Record (little-endian): u16 id length, id, i64 seq, i64 at (Unix ms), u32 data length,
// data. The queue keeps at most kMaxQueued bytes of records, dropping the oldest first, but
// never the newest one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace orvy::shell {

class FrameHub {
 public:
  static constexpr size_t kMaxQueued = 16 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kLongestWait{2000};

  // `longest_wait` bounds one poll; tests shorten it.
  explicit FrameHub(std::chrono::milliseconds longest_wait = kLongestWait);

  static std::string Record(std::string_view id, std::string_view data, int64_t seq, int64_t at);

  // Any thread; never blocks on a poll.
  void Push(std::string_view id, std::string_view data, int64_t seq, int64_t at);
  // Every queued record in arrival order, waiting up to the longest wait for the first one;
  // none when the wait ran out or the page went away. Each record goes to one poll.
  std::deque<std::string> Take(const std::shared_ptr<platform::Cancellation>& gone);
  // The long poll: 200 with the records, 204 without; "no-store" on every answer.
  void ServeHTTP(const platform::HttpRequest& request, platform::Responder& responder);

  size_t queued_bytes() const;

 private:
  const std::chrono::milliseconds longest_wait_;
  // mu_ guards queue_ and size_; a leaf, released while a poll waits.
  mutable std::mutex mu_;
  std::condition_variable arrive_;
  std::deque<std::string> queue_;
  size_t size_ = 0;
};

}  // namespace orvy::shell
