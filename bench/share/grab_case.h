// share_bench --grab: the X11 display grab alone, beside ffmpeg's x11grab.
#pragma once

namespace orvy::bench {

int Grab(int seconds);

}  // namespace orvy::bench
