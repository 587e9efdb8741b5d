// How long the user has left the keyboard and mouse alone, anywhere in the session.
#pragma once

namespace orvy::platform {

// Seconds since the last keyboard or mouse input, from the X server's screen saver
// extension. 0 when that cannot be known (no X display, no extension): the callers count
// that as in use, so nothing happens under the user's hands on a guess.
double SinceInput();

}  // namespace orvy::platform
