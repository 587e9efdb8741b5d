// Any bytes as an SPS and as an access unit: nothing reads out of bounds, and whatever the
// rewrite writes parses back with the reordering promise kept.
#include <cstdlib>

#include "internal/h264/access_unit.h"

using namespace orvy::h264;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> sps{0x67};
  sps.insert(sps.end(), data, data + size);
  (void)ParseSPS(sps);
  for (std::optional<Colour> colour : {std::optional<Colour>(), std::optional<Colour>(kColourBT709)}) {
    auto out = RewriteSPS(sps, colour);
    if (out.ok()) {
      auto facts = ParseSPS(*out);
      if (!facts.ok() || !facts->restriction_ok) abort();
      if (colour && !facts->colour_present) abort();
    }
    RewrittenUnit au = RewriteAccessUnit(in, colour);
    (void)HasIDR(au.bytes());
  }
  return 0;
}
