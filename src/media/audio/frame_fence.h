// FrameFence: tells the settings path when the capture thread is done with what a frame
// borrowed. A frame begins under the lender's lock, where it copies what it borrows, and
// ends once it uses none of it any more; the settings path changes what is lent under the
// same lock, notes the frames begun by then, and waits for them to end before it frees
// what it took back. So nothing lent is ever freed on the capture thread, nor under a
// frame that still uses it.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvy::media {

class FrameFence {
 public:
  // The capture thread, under the lender's lock: the frame's number.
  uint64_t begin() { return ++begun_; }
  // The capture thread: frame `n` holds nothing borrowed any more.
  void end(uint64_t n) {
    ended_ = n;
    if (waiting_) ended_.notify_all();
  }
  // Under the lender's lock: the last frame begun.
  uint64_t begun() const { return begun_; }
  // Off the capture thread, after the lender's lock: waits until frame `last` has ended.
  void await(uint64_t last) {
    if (ended_.load() >= last) return;
    waiting_ = true;
    for (uint64_t e = ended_.load(); e < last; e = ended_.load()) ended_.wait(e);
    waiting_ = false;
  }
  // The settings path waits for a frame under way.
  bool waiting() const { return waiting_; }

 private:
  uint64_t begun_ = 0;  // under the lender's lock
  std::atomic<uint64_t> ended_{0};
  std::atomic<bool> waiting_{false};
};

}  // namespace orvy::media
