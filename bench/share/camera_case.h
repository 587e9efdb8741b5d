// share_bench --camera: the synthetic camera's pictures through our camera encoder, beside
// ffmpeg's libx264 on the same pictures.
#pragma once

namespace orvy::bench {

int Camera(int frames);

}  // namespace orvy::bench
