// What a change of the window manager's state of a window means as window events.
#pragma once

#include <vector>

#include "platform/desktop.h"

namespace orvy::platform {

struct WindowFlags {
  bool minimised = false;
  bool maximised = false;
  bool fullscreen = false;
};

// Minimise and un-minimise on the minimised flag; restore when the window leaves a
// minimised, maximised or full-screen state for the normal one.
std::vector<WindowEvent> WindowStateEvents(WindowFlags before, WindowFlags after);

}  // namespace orvy::platform
