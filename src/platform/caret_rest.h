// When the page's text caret stops blinking: after the desktop's blink timeout with no input
// in our windows (GTK's own entries stop there too), until the next input. WebKit blinks a
// focused field's caret for as long as the field has focus, and each blink keeps its display
// link and both processes waking about 50 times a second: a client left alone with the
// message box focused cost 3 CPU-s a minute doing nothing.
#pragma once

#include <chrono>
#include <optional>

namespace orvy::platform {

class CaretRest {
 public:
  using Clock = std::chrono::steady_clock;

  // `timeout`: the desktop's gtk-cursor-blink-timeout; none when blinking never stops.
  CaretRest(std::optional<std::chrono::seconds> timeout, Clock::time_point now);

  // Input came (a key, a click): answers true when the caret rested
  // and must blink again.
  bool Input(Clock::time_point now);
  // The timer's look: answers true when the caret must rest from now on.
  bool Look(Clock::time_point now);
  // When the next look is due; none while resting or when blinking never stops.
  std::optional<Clock::time_point> NextLook() const;
  bool resting() const { return resting_; }

 private:
  std::optional<std::chrono::seconds> timeout_;
  Clock::time_point last_input_;
  bool resting_ = false;
};

}  // namespace orvy::platform
