// Sharing an X11 display or window: the pictures of a ScreenSource, grabbed over an X
// connection of the source's own (never the desktop toolkit's).
//
// A display is read by MIT-SHM GetImage of its rectangle on the root; a window is
// redirected by Composite (automatically, so it still shows on the screen) and read from
// its pixmap, which is named again after every resize, so what covers it does not show.
// DAMAGE says when to grab again, XFixes gives the pointer's picture, drawn in.
#pragma once

#include <string>

#include "platform/capture/screen_source.h"

namespace orvy::platform {

// Opens sources on the X display `display` (empty: $DISPLAY). A display's id is the one
// of the listing (its first RandR output, or the root when RandR has no monitors).
ScreenSourceOpener OpenX11Screen(std::string display = {});

}  // namespace orvy::platform
