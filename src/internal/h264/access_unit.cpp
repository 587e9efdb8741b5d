/*
 * Splits Annex B data into NAL unit views and joins units back into one buffer. RewriteAccessUnit
 * uses both steps: it points the view of an SPS that needs changes at a new copy and joins the
 * list again. The views borrow the input, which must outlive them.
 */
#include "internal/h264/access_unit.h"

#include "rtc/annexb.h"

namespace orvy::h264 {

std::vector<Nal> NALs(std::span<const uint8_t> data) {
  std::vector<Nal> units;
  size_t code = rtc::FindStartCode(data, 0);
  while (code < data.size()) {
    size_t start = code + 3;
    code = rtc::FindStartCode(data, start);
    size_t end = code;
    // The skipped code is three bytes long, so the first zero of a following 00 00 00 01 lands at
    // the end of this unit and is trimmed here.
    if (code < data.size()) {
      while (end > start && data[end - 1] == 0) --end;
    }
    if (end > start) units.push_back(data.subspan(start, end - start));
  }
  return units;
}

bool HasIDR(std::span<const uint8_t> access_unit) {
  for (Nal unit : NALs(access_unit)) {
    if (Type(unit) == kNalIdr) return true;
  }
  return false;
}

std::vector<uint8_t> Join(std::span<const Nal> units) {
  size_t size = 0;
  for (Nal u : units) size += 4 + u.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  for (Nal u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<uint8_t> FromLengthPrefixed(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(data.size());
  size_t at = 0;
  while (data.size() - at >= 4) {
    uint64_t n = uint64_t{data[at]} << 24 | uint64_t{data[at + 1]} << 16 | uint64_t{data[at + 2]} << 8 | data[at + 3];
    at += 4;
    if (n > data.size() - at) break;
    if (n == 0) continue;  // no unit; a bare start code would end the one before
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    at += n;
  }
  return out;
}

RewrittenUnit RewriteAccessUnit(std::span<const uint8_t> access_unit, std::optional<Colour> colour) {
  RewrittenUnit result{access_unit, std::nullopt, {}, false};
  std::vector<Nal> units = NALs(access_unit);
  std::vector<std::vector<uint8_t>> replacements;  // owns what `units` points at after a rewrite
  replacements.reserve(units.size());
  for (Nal& unit : units) {
    if (Type(unit) != kNalSps) continue;
    auto facts = ParseSPS(unit);
    if (!facts) continue;
    result.facts = *facts;
    result.found = true;
    // An SPS that already meets both demands keeps its bytes. If that holds for all of them, no
    // join takes place.
    if (facts->restriction_ok && (facts->colour_present || !colour)) continue;
    auto sps = RewriteSPS(unit, colour);
    if (!sps) continue;
    replacements.push_back(std::move(*sps));
    // The view now points into the replacement's storage, so Join picks up the new SPS at the old
    // position.
    unit = replacements.back();
  }
  if (!replacements.empty()) result.rewritten = Join(units);
  return result;
}

}  // namespace orvy::h264
