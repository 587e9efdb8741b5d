// The global keys' listener on X11: raw key and button events of every master device
// through XInput 2.1 (which delivers them even while another client grabs the device), on
// a thread with its own display connection. Codes are the physical keys' (the X keycode,
// which is the evdev code + 8), so a chord stays the same key on every layout; the middle
// button and buttons 8 and 9 are the extra mouse buttons; the left and right buttons and
// the wheel are never reported.
//
// start answers 2 without a display (DISPLAY unset or unreachable), under Wayland, where an
// ordinary client hears no global input, and without XInput 2.1. X has no permission to
// refuse, so it never answers 1.
#pragma once

#include <memory>

#include "media/audio/input_tap.h"

namespace orvy::platform {

std::shared_ptr<media::InputTap> NewX11InputTap();

// The code of an X keycode or of an X button; -1 for keys and buttons without a name.
int X11KeyCode(int keycode);
int X11ButtonCode(int button);

}  // namespace orvy::platform
