// The pacing of key-frame requests for one received stream. Asking too often floods the
// sender with key frames, too rarely leaves the picture frozen: losses ask unless a request
// is recent, and while the picture stays frozen the retries alternate between a quick one
// 400 ms after a request that brought no key-frame packet and one a second later.
//
// Lock: mu_ guards last_, came_ and quick_; a leaf. `ask` runs after it is released (it
// may run under the viewer's lock, as the viewer's loss callback does).
#pragma once

#include <functional>
#include <mutex>

#include "media/base/clock.h"

namespace orvy::media {

class KeyAsker {
 public:
  static constexpr Duration kLossGap = std::chrono::milliseconds(200);
  static constexpr Duration kQuickRetry = std::chrono::milliseconds(400);
  static constexpr Duration kRetry = std::chrono::seconds(1);

  KeyAsker(Clock clock, std::function<void()> ask);

  // Each returns whether it asked.
  // Asks unless the last request is less than `gap` old (0: at once).
  bool after(Duration gap);
  // The page's request: asks unless the last one is less than 200 ms old and no key-frame
  // packet has come since.
  bool broke();
  // A new packet with an IDR slice or a sequence parameter set arrived.
  void keyCame();
  // The ticker's call while the viewer waits for a key frame.
  bool retry();

 private:
  Duration since() const { return clock_() - start_; }
  void request(bool quick);

  const Clock clock_;
  const TimePoint start_;
  const std::function<void()> ask_;

  std::mutex mu_;
  Duration last_ = -std::chrono::seconds(1);
  Duration came_ = -std::chrono::seconds(1);
  bool quick_ = false;
};

}  // namespace orvy::media
