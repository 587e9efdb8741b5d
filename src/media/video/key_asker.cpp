/*
 * Each asking method tests the age of the last request and stamps the new one under a single lock,
 * so of two callers racing on an old request the second sees the fresh stamp.
 */
#include "media/video/key_asker.h"

namespace orvy::media {

KeyAsker::KeyAsker(Clock clock, std::function<void()> ask)
    : clock_(std::move(clock)), start_(clock_()), ask_(std::move(ask)) {}

void KeyAsker::request(bool quick) {
  // Under mu_; the caller asks after releasing it.
  last_ = since();
  quick_ = quick;
}

bool KeyAsker::after(Duration gap) {
  {
    std::lock_guard lock(mu_);
    if (since() - last_ < gap) return false;
    request(false);
  }
  ask_();
  return true;
}

bool KeyAsker::broke() {
  {
    std::lock_guard lock(mu_);
    if (since() - last_ < kLossGap && came_ <= last_) return false;
    request(false);
  }
  ask_();
  return true;
}

void KeyAsker::keyCame() {
  std::lock_guard lock(mu_);
  came_ = since();
}

bool KeyAsker::retry() {
  {
    std::lock_guard lock(mu_);
    Duration age = since() - last_;
    // With no key frame after a request at 0 ms, retries become due at 400 ms (quick), 1400 ms
    // (slow) and 1800 ms (quick again).
    if (!quick_ && came_ <= last_ && age >= kQuickRetry) {
      request(true);
    } else if (age >= kRetry) {
      request(false);
    } else {
      return false;
    }
  }
  ask_();
  return true;
}

}  // namespace orvy::media
