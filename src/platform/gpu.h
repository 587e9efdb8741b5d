// Whether the page's compositing would run on a graphics card or on the CPU.
#pragma once

#include <string>

namespace orvy::platform {

// True when GL here is drawn in software: no render node of a graphics card under
// `dri_dir` (the system's "/dev/dri"), or Mesa told to draw in software
// (`libgl_always_software` is LIBGL_ALWAYS_SOFTWARE, null when unset). The web view's
// accelerated compositing then composes every frame of the page on the CPU, across
// all its cores: a repaint of a line of text costs a whole window of GL.
bool SoftwareGl(const std::string& dri_dir, const char* libgl_always_software);

}  // namespace orvy::platform
