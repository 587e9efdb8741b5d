// share_bench --glass: the display share's latency from the screen to a viewer's decoded
// picture, read off a clock painted as bars.
#pragma once

namespace orvy::bench {

int Glass(int seconds);

}  // namespace orvy::bench
