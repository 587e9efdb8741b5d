// Global chords that the desktop holds for us instead of letting us hear every key: a
// Wayland desktop's GlobalShortcuts portal. The desktop tells when a bound chord goes down
// and up; what the chord is, is the user's to confirm or change in the desktop's own dialog.
// The Linux one is the portal's (src/platform/portal_shortcuts.h).
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "media/audio/input_hub.h"

namespace orvy::media {

class ChordBinder {
 public:
  virtual ~ChordBinder() = default;
  // Binds `chord` (its key names already checked) as the binding `what` ("push-to-talk",
  // "mute", "deafen", "mute-deafen", "war-cry"); `fn` gets true when it goes down and false
  // when it goes up, on the binder's thread, until the Hotkey stops.
  virtual Result<Hotkey> bind(const std::string& what, const std::string& chord, std::function<void(bool)> fn) = 0;
};

}  // namespace orvy::media
