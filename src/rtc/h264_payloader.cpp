#include "rtc/h264_payloader.h"

#include <algorithm>
#include <cstring>

namespace orvy::rtc {

H264Payloader::H264Payloader(size_t max_payload) : max_payload_(std::max<size_t>(max_payload, 3)) {
  scratch_.reserve(max_payload_);
}

void H264Payloader::Payload(std::span<const uint8_t> access_unit, const PayloadEmit& emit) {
  units_.clear();
  ForEachAnnexBUnit(access_unit, [&](std::span<const uint8_t> u) {
    if (u.empty()) return;
    uint8_t t = NalType(u[0]);
    if (t == kNalAccessUnitDelimiter || t == kNalFillerData) return;
    units_.push_back(u);
  });
  // The marker goes on the last unit that is sent now; trailing parameter sets wait.
  size_t last_sent = units_.size();
  for (size_t i = units_.size(); i-- > 0;) {
    uint8_t t = NalType(units_[i][0]);
    if (t != kNalSps && t != kNalPps) {
      last_sent = i;
      break;
    }
  }
  for (size_t i = 0; i < units_.size(); ++i) {
    auto u = units_[i];
    uint8_t t = NalType(u[0]);
    if (t == kNalSps || t == kNalPps) {
      held_.emplace_back(u.begin(), u.end());
      continue;
    }
    FlushParameterSets(emit);
    EmitUnit(u, i == last_sent, emit);
  }
}

std::vector<std::vector<uint8_t>> H264Payloader::Payload(std::span<const uint8_t> access_unit) {
  std::vector<std::vector<uint8_t>> out;
  Payload(access_unit, [&](std::span<const uint8_t> p, bool) { out.emplace_back(p.begin(), p.end()); });
  return out;
}

void H264Payloader::FlushParameterSets(const PayloadEmit& emit) {
  // Pack as many held units as fit into each STAP-A; a unit that fits no aggregate with
  // another goes out on its own.
  size_t i = 0;
  while (i < held_.size()) {
    size_t size = 1;
    size_t j = i;
    while (j < held_.size() && size + 2 + held_[j].size() <= max_payload_) {
      size += 2 + held_[j].size();
      ++j;
    }
    if (j - i < 2) {
      EmitUnit(held_[i], false, emit);
      ++i;
      continue;
    }
    scratch_.clear();
    uint8_t f = 0, nri = 0;
    for (size_t k = i; k < j; ++k) {
      f |= held_[k][0] & 0x80;
      nri = std::max<uint8_t>(nri, held_[k][0] & 0x60);
    }
    scratch_.push_back(uint8_t(f | nri | kNalStapA));
    for (size_t k = i; k < j; ++k) {
      scratch_.push_back(uint8_t(held_[k].size() >> 8));
      scratch_.push_back(uint8_t(held_[k].size()));
      scratch_.insert(scratch_.end(), held_[k].begin(), held_[k].end());
    }
    emit(scratch_, false);
    i = j;
  }
  held_.clear();
}

void H264Payloader::EmitUnit(std::span<const uint8_t> unit, bool last, const PayloadEmit& emit) {
  if (unit.size() <= max_payload_) {
    emit(unit, last);
    return;
  }
  // FU-A: the indicator keeps F and NRI of the unit's header, the FU header its type; the
  // header byte itself is not repeated in the fragments.
  uint8_t indicator = uint8_t((unit[0] & 0xe0) | kNalFuA);
  uint8_t type = NalType(unit[0]);
  auto rest = unit.subspan(1);
  size_t chunk = max_payload_ - 2;
  scratch_.resize(max_payload_);
  for (size_t off = 0; off < rest.size(); off += chunk) {
    size_t n = std::min(chunk, rest.size() - off);
    bool first = off == 0;
    bool end = off + n == rest.size();
    scratch_[0] = indicator;
    scratch_[1] = uint8_t((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
    std::memcpy(scratch_.data() + 2, rest.data() + off, n);
    emit(std::span<const uint8_t>(scratch_.data(), n + 2), last && end);
  }
}

}  // namespace orvy::rtc
