/*
 * Turns loudness levels into a fixed number of bytes by taking each stretch's maximum, then
 * scaling by the overall peak.
 */
#include <algorithm>
#include <cmath>

#include "internal/webm/webm.h"

namespace orvy::webm {

std::vector<uint8_t> Waveform(std::span<const float> levels, int n) {
  std::vector<uint8_t> out(std::max(n, 0), 0);
  const int64_t total = static_cast<int64_t>(levels.size());
  if (total == 0 || n <= 0) return out;

  // With fewer levels than bytes, a level fills several neighbouring bytes.
  std::vector<float> buckets(n, 0.0f);
  for (int64_t i = 0; i < n; ++i) {
    int64_t start = total * i / n;
    // Each byte covers at least one level: 2 levels over 4 bytes read indexes 0, 0, 1, 1.
    int64_t end = std::min(std::max(total * (i + 1) / n, start + 1), total);
    for (int64_t j = start; j < end; ++j) buckets[i] = std::max(buckets[i], levels[j]);
  }
  float peak = *std::max_element(buckets.begin(), buckets.end());
  // Silence stays all zeros and never reaches the division by peak.
  if (!(peak > 0.0f)) return out;
  for (int i = 0; i < n; ++i) {
    float share = buckets[i] / peak;
    out[i] = static_cast<uint8_t>(std::round(std::sqrt(static_cast<double>(share)) * 255.0));
  }
  return out;
}

}  // namespace orvy::webm
