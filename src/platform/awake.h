// Keeping the display awake: a hold that stops the desktop from blanking the screen or
// locking it for lack of input. On Linux the session bus carries the ask, to the first of
// these that answers: the desktop portal's Inhibit, GNOME's session manager, the
// freedesktop screen saver. logind's "idle" lock is not asked: desktops blank the screen
// regardless of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace orvy::platform {

class AwakeInhibitor {
 public:
  virtual ~AwakeInhibitor() = default;
  // Asks for a hold named by `reason` (shown by the desktop where it lists them). The id
  // of the hold (never 0), or why no service took it.
  virtual Result<uint32_t> Hold(const std::string& reason) = 0;
  // Lets the hold go; an unknown id does nothing.
  virtual void Release(uint32_t id) = 0;
};

// The session bus's services. The bus connection is made on the first hold and kept for
// the run: a service drops the holds of a caller that leaves the bus, so a crash keeps
// nothing awake. Each call waits 5 s at most. Any thread, one call at a time.
std::unique_ptr<AwakeInhibitor> NewSessionInhibitor();

}  // namespace orvy::platform
