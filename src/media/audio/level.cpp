/*
 * Measures a frame's loudness as the logarithm of its root mean square; samples all at 16384 give
 * about -6.02.
 */
#include "media/audio/level.h"

#include <cmath>

namespace orvy::media {

double levelDB(std::span<const int16_t> samples) {
  if (samples.empty()) return kSilenceDB;
  double sum = 0;
  for (int16_t s : samples) {
    double v = s / 32768.0;
    sum += v * v;
  }
  double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  if (rms < 1e-5) return kSilenceDB;
  return 20 * std::log10(rms);
}

}  // namespace orvy::media
