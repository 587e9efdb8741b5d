// A native key listener the test drives: start answers what the test scripts (0, or 1 for
// a withheld permission, 2 for a failure), and Press hands one event to the listener's
// callback on the test's thread, as the real one does on its own.
#pragma once

#include <atomic>
#include <mutex>

#include "media/audio/input_tap.h"

namespace orvy::media::testing {

class FakeInputTap final : public InputTap {
 public:
  std::atomic<int> answer{kRunning};

  int start(EventFn event) override {
    std::lock_guard lock(mu_);
    ++starts_;
    if (answer != kRunning) return answer;
    event_ = std::move(event);
    return kRunning;
  }
  void stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    event_ = nullptr;
  }

  // One event; nothing while stopped. The real listener calls back without a lock of its
  // own held, and so does this one.
  void Press(int code, bool down) {
    EventFn event;
    {
      std::lock_guard lock(mu_);
      event = event_;
    }
    if (event) event(code, down);
  }
  void Tap(int code) {
    Press(code, true);
    Press(code, false);
  }
  bool running() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(event_);
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  std::mutex mu_;
  EventFn event_;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace orvy::media::testing
