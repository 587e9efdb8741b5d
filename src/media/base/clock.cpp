/*
 * Supplies the real time source; each call reads it afresh.
 */
#include "media/base/clock.h"

namespace orvy::media {

Clock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace orvy::media
