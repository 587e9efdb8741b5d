/*
 * Keeps running sums beside a queue of samples, so a reading costs no more than removing the
 * samples that have aged out. Each sample is added to the window sums on entry and subtracted on
 * leaving.
 */
#include "media/video/frame_meter.h"

namespace orvy::media {

void FrameMeter::Add(TimePoint at, int64_t size, bool fresh, bool key) {
  window_.push_back({at, size, fresh});
  window_bytes_ += size;
  if (fresh) ++fresh_in_window_;
  ++frames_;
  if (key) ++key_frames_;
  bytes_ += size;
  Trim(at);
}

void FrameMeter::SetSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
}

void FrameMeter::ForgetSize() {
  width_ = 0;
  height_ = 0;
}

MeterReading FrameMeter::Measured(TimePoint now) {
  Trim(now);
  return {window_bytes_ * 8, width_, height_, frames_, key_frames_, bytes_, fresh_in_window_};
}

// A sample exactly one second old still counts: the window is the closed second.
void FrameMeter::Trim(TimePoint now) {
  // Only the front is tested, so samples are expected in time order. At 1500 ms a sample from 500
  // ms stays and one from 499 ms goes.
  while (!window_.empty() && now - window_.front().at > kWindow) {
    window_bytes_ -= window_.front().size;
    if (window_.front().fresh) --fresh_in_window_;
    window_.pop_front();
  }
}

}  // namespace orvy::media
