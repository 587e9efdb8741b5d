// A game's icon as a PNG: picked from a window's _NET_WM_ICON, or drawn from the icon
// theme, and scaled by gdk-pixbuf.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvy::platform {

struct ArgbIcon {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // ARGB, not premultiplied, row by row
};

// From a _NET_WM_ICON value (32-bit items: width, height, then width × height pixels, for
// each size): the smallest entry of at least `size` both ways, else the largest. An entry
// whose sizes run past the end, or are 0, ends the list. Empty (width 0) when none.
ArgbIcon PickIcon(std::span<const uint32_t> items, int size);

// The icon scaled to size × size and encoded as PNG; "" when it cannot be.
std::string IconPng(const ArgbIcon& icon, int size);

// The icon of a desktop entry's icon (a serialised GIcon) from the default icon theme at
// size × size, as PNG; "" when the theme has none. On the toolkit's main thread only.
std::string ThemeIconPng(const std::string& gicon, int size);

}  // namespace orvy::platform
