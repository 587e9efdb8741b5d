/*
 * Calls the probe at most once per 500 ms and carries the start of a hidden stretch from one probe
 * to the next.
 */
#include "media/share/source_watch.h"

namespace orvy::media {

Error WindowGoneError() { return Error("the shared window went away", ErrorKind::gone); }

std::optional<Error> SourceWatch::check(TimePoint now) {
  if (!probe_ || (next_ && now < *next_)) return std::nullopt;
  next_ = now + kEvery;
  SourceProbe p = probe_();
  if (p.gone) return WindowGoneError();
  if (p.hidden && !p.minimized_by_user && !p.other_space && !p.covered_briefly) {
    if (!hidden_since_) hidden_since_ = now;
    // Strictly more: if hidden is first seen at 0 ms, a probe at 2000 ms still passes and one at
    // 2500 ms gives the error.
    if (now - *hidden_since_ > kHiddenMost) {
      Error e = WindowGoneError();
      return Error(e.text() + " (hidden for over 2s)", e.kind());
    }
  } else {
    hidden_since_.reset();
  }
  return std::nullopt;
}

}  // namespace orvy::media
