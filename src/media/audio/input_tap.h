// The native listener of keys and mouse buttons anywhere on the desktop, as the global
// keys need it: it reports each key or extra mouse button going down or up by its code
// (media/audio/key_names.h) on a thread of its own. The Linux one is X11's (src/platform/
// x11_input.h); tests have a fake (tests/media/fake_input_tap.h).
#pragma once

#include <functional>

namespace orvy::media {

class InputTap {
 public:
  // What start answers.
  static constexpr int kRunning = 0;
  static constexpr int kNoPermission = 1;  // the system withholds the right to listen
  static constexpr int kFailed = 2;        // no thread, no display or no listener

  using EventFn = std::function<void(int code, bool down)>;

  virtual ~InputTap() = default;
  // Starts listening; every event goes to `event` on the listener's thread until stop. A
  // key already down is not reported down again. Called only while it is stopped.
  virtual int start(EventFn event) = 0;
  // Ends listening and waits for the thread; after it returns `event` is not called.
  // Never called from inside `event`.
  virtual void stop() = 0;
};

}  // namespace orvy::media
