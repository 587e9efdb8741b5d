#include "media/audio/echo_ref.h"

#include <algorithm>

namespace orvy::media {

void EchoRef::played(std::span<const int16_t> out, int frames, TimePoint at) {
  if (frames <= 0 || out.size() < static_cast<size_t>(frames)) return;
  size_t ch = out.size() / static_cast<size_t>(frames);
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
    const int16_t* f = &out[i * ch];
    int16_t mono = ch >= 2 ? static_cast<int16_t>((int32_t{f[0]} + int32_t{f[1]}) / 2) : f[0];
    ring_[static_cast<size_t>((written_ + static_cast<int64_t>(i)) % kSize)] = mono;
  }
  written_ += frames;
  at_ = at;
  last_ = frames;
}

std::optional<double> EchoRef::clock(TimePoint now) const {
  std::lock_guard lock(mu_);
  if (written_ == 0 || now - at_ > kStale) return std::nullopt;
  double elapsed = std::chrono::duration<double>(now - at_).count() * kRate;
  // A time before the write reads back at the stream's pace: the writes' times are when the
  // stream reached them, so a microphone frame may well be older than the newest render.
  // Never past what was written.
  double back = std::chrono::duration<double>(kStale).count() * kRate;
  double pos = static_cast<double>(written_ - last_) + std::min(std::max(elapsed, -back), static_cast<double>(last_));
  // Before the stream's first sample sounds, nothing does: held at the start, the position
  // would stand still while the microphone's goes on, and the canceller would take that
  // for where the speakers' stream stands against it.
  if (pos < 0) return std::nullopt;
  return pos;
}

void EchoRef::read(int64_t from, std::span<int16_t> out) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < out.size(); ++i) {
    int64_t pos = from + static_cast<int64_t>(i);
    bool kept = pos >= 0 && pos < written_ && pos >= written_ - kSize;
    out[i] = kept ? ring_[static_cast<size_t>(pos % kSize)] : 0;
  }
}

int64_t EchoRef::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

}  // namespace orvy::media
