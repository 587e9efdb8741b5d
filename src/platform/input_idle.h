// How long the user has left the keyboard and mouse alone, anywhere in the session.
#pragma once

namespace orvy::platform {

// Seconds since the last keyboard or mouse input: in a Wayland session the compositor's
// (GNOME's idle monitor on the session bus), else the X server's screen saver extension.
// 0 when neither can tell (no display, no extension, no monitor): the callers count that as
// in use, so nothing happens under the user's hands on a guess.
double SinceInput();

// The two sources alone, for tests: -1 when the source cannot tell.
double SinceInputX11();
double SinceInputMutter();

}  // namespace orvy::platform
