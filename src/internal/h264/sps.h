// H.264 sequence parameter sets: their facts, and a rewrite that gives the VUI a colour
// description and a bitstream restriction promising no frame reordering (so a receiver's
// decoder outputs each picture as soon as it is decoded).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

namespace orvy::h264 {

inline constexpr const char* kMalformedSps = "h264: malformed SPS";

// A VUI colour description; code points as in the standard's VUI tables.
struct Colour {
  uint8_t primaries = 1;
  uint8_t transfer = 1;
  uint8_t matrix = 1;
  bool full_range = false;

  bool operator==(const Colour&) const = default;
};

// BT.709 in limited range: what every encoder kind is described with by default.
inline constexpr Colour kColourBT709{1, 1, 1, false};
// SMPTE 170M (BT.601) in limited range: pictures converted by the BT.601 routines.
inline constexpr Colour kColourSMPTE170M{6, 6, 6, false};

struct SpsFacts {
  uint8_t profile = 0;
  uint8_t constraints = 0;
  uint8_t level = 0;
  int width = 0;   // after cropping
  int height = 0;
  uint32_t ref_frames = 0;
  bool restriction_ok = false;  // reorder 0 and buffering ≤ max(refs, 1)
  bool colour_present = false;

  bool operator==(const SpsFacts&) const = default;
};

// `sps` is one NAL unit without its start code (header byte first).
Result<SpsFacts> ParseSPS(std::span<const uint8_t> sps);

// The unit with the restriction and, when `colour` is given and the SPS has none, that
// colour description; the unit as it came when it needs neither.
Result<std::vector<uint8_t>> RewriteSPS(std::span<const uint8_t> sps, std::optional<Colour> colour);

}  // namespace orvy::h264
