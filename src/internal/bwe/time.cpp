#include "internal/bwe/time.h"

namespace orvy::bwe {

LocalTime SystemNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return LocalTime(std::chrono::duration_cast<Duration>(since));
}

}  // namespace orvy::bwe
