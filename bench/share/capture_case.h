// share_bench --capture: the share's capture and encoding of a moving screen, beside
// ffmpeg's x11grab and libx264 on the same screen.
#pragma once

namespace orvy::bench {

int Capture(int seconds);

}  // namespace orvy::bench
