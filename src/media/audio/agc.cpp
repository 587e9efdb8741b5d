#include "media/audio/agc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "media/audio/level.h"

namespace orvy::media {

namespace {
double Linear(double db) { return std::pow(10.0, db / 20); }
}  // namespace

void Agc::process(std::span<int16_t> frame) {
  double level = levelDB(frame);
  if (level > -60) {
    if (!started_) {
      speech_db_ = level;
    } else if (level > speech_db_) {
      speech_db_ += 0.25 * (level - speech_db_);
    } else {
      speech_db_ += 0.01 * (level - speech_db_);
    }
  }
  // Until speech is heard, there is nothing to aim at: noise is not lifted.
  if (!started_ && level <= -60) return;
  double wanted = Linear(std::clamp(-20 - speech_db_, -6.0, 18.0));
  double prev = gain_;
  double gain = wanted;
  if (!started_) {
    started_ = true;
    prev = wanted;  // the first gain is taken at once, without a ramp
  } else if (wanted > gain_) {
    gain = std::min(wanted, gain_ * Linear(0.1));
  }
  int peak = 0;
  for (int16_t s : frame) peak = std::max(peak, std::abs(static_cast<int>(s)));
  if (peak > 0 && peak * gain > kPeak) gain = kPeak / peak;
  const size_t n = frame.size();
  if (gain > prev) {
    for (size_t j = 0; j < n; ++j) {
      double g = prev + (gain - prev) * static_cast<double>(j + 1) / static_cast<double>(n);
      frame[j] = Clamp16(frame[j] * g);
    }
  } else {
    for (int16_t& s : frame) s = Clamp16(s * gain);
  }
  gain_ = gain;
}

}  // namespace orvy::media
