// Sharing through the desktop portal: the pictures of the PipeWire node the portal hands
// over, read by a libpipewire stream on a thread of its own, as a ScreenSource.
//
// The stream asks for 32-bit BGRx, RGBx, BGRA or RGBA in memory buffers (PipeWire maps
// them; DMA-BUF is not offered, so the desktop copies into memory for us) and hands each
// picture on as B G R X, at most `fps` a second. A buffer that comes with a crop region
// (GNOME's window streams are monitor-sized, the window's rectangle the crop) is handed on
// as that rectangle alone, so the picture follows the window's size. The stream ends the share when its node
// goes away or PipeWire fails: the desktop's "stop sharing" and a window closed both end
// the node.
#pragma once

#include <memory>

#include "platform/capture/portal_screencast.h"
#include "platform/capture/screen_source.h"

namespace orvy::platform {

inline constexpr const char* kCastEnded = "the desktop ended the screen share";

// Reads `node` over the PipeWire connection `remote` (taken, closed with the source);
// `keep` lives as long as the source (the portal's session). Waits up to 5 s for the
// stream's format, which gives the size; `width`/`height` (the portal's, or 0) are only
// the size first offered.
Result<std::unique_ptr<ScreenSource>> OpenPipeWireScreen(int remote, uint32_t node, int32_t width, int32_t height,
                                                         std::shared_ptr<void> keep = nullptr);

// Opens sources through the portal: ids are those of the portal's listing (1 the screen
// the user picks, 1 with is_window the window). Each kind keeps the restore token of its
// last cast, so the next share of that kind (a quality change restarts the capture) need
// not ask again. The opener's cancel closes a picker that is still open.
ScreenSourceOpener OpenPortalScreen();

}  // namespace orvy::platform
