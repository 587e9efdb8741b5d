// The one level measure of the engine and the one way back to 16-bit samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace orvy::media {

// The floor of every level: silence, an empty frame, or an RMS below 1e-5 of full scale.
inline constexpr double kSilenceDB = -96;

// The RMS level of signed 16-bit samples in dBFS (full scale is 32768).
double levelDB(std::span<const int16_t> samples);

// A processed sample back to 16 bits: clamped to the range, truncated towards zero.
inline int16_t Clamp16(double v) { return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)); }

}  // namespace orvy::media
