/*
 * Turns RTP payloads back into Annex B bytes in a buffer the caller owns. Push handles one payload
 * and carries an open FU-A unit over to the next call, so payloads must come in sequence order. It
 * writes straight into the buffer and does not take back what it wrote when a later check fails.
 * The frame-level DepacketizeH264 does that: it drives a fresh depacketizer over the payloads and
 * cuts the buffer back on failure.
 */
#include "rtc/h264_depacketizer.h"

#include "rtc/bytes.h"
#include "rtc/h264_payloader.h"

namespace orvy::rtc {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void AppendUnit(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

Status H264Depacketizer::Push(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.empty()) {
    Reset();
    return Error("h264: empty payload");
  }
  uint8_t type = NalType(payload[0]);
  // The fragments of a unit must follow one another directly, so any other type in between means
  // the open unit cannot be completed. The payload that revealed it is refused too, and nothing of
  // it is written.
  if (type != kNalFuA && in_fragment_) {
    Reset();
    return Error("h264: fragmented unit left unfinished");
  }
  if (type >= 1 && type <= 23) {
    AppendUnit(out, payload);
    return Ok();
  }
  if (type == kNalStapA) {
    ByteReader r(payload.subspan(1));
    if (r.remaining() == 0) return Error("h264: empty aggregation packet");
    while (r.remaining() > 0) {
      uint16_t size = 0;
      std::span<const uint8_t> unit;
      if (!r.U16(size)) return Error("h264: aggregation unit size cut short");
      if (size == 0) return Error("h264: empty unit in aggregation packet");
      if (!r.Bytes(size, unit)) return Error("h264: aggregation unit longer than the packet");
      AppendUnit(out, unit);
    }
    return Ok();
  }
  if (type == kNalFuA) {
    if (payload.size() < 2) {
      Reset();
      return Error("h264: fragment header cut short");
    }
    uint8_t fu = payload[1];
    bool start = fu & 0x80, end = fu & 0x40;
    uint8_t inner = NalType(fu);
    if (inner == 0 || inner >= 24) {
      Reset();
      return Error("h264: fragment of an invalid unit type");
    }
    if (start && end) {
      Reset();
      return Error("h264: fragment marked both start and end");
    }
    if (start) {
      if (in_fragment_) {
        Reset();
        return Error("h264: fragmented unit left unfinished");
      }
      out.insert(out.end(), kStartCode, kStartCode + 4);
      // Fragments do not carry the unit's header byte, so it is rebuilt: F and NRI from the first
      // byte, the type from the second. For example 0x7c and 0x85 give 0x60 | 5 = 0x65.
      out.push_back(uint8_t((payload[0] & 0xe0) | inner));
      in_fragment_ = true;
      fragment_type_ = inner;
    } else if (!in_fragment_ || inner != fragment_type_) {
      Reset();
      return Error("h264: fragment without its start");
    }
    out.insert(out.end(), payload.begin() + 2, payload.end());
    if (end) in_fragment_ = false;
    return Ok();
  }
  Reset();
  if (type == 0 || type >= 30) return Error("h264: reserved unit type");
  return Error("h264: packetization not used in mode 1");
}

Status DepacketizeH264(std::span<const std::span<const uint8_t>> payloads, std::vector<uint8_t>& out) {
  // Close to the final size: each payload's bytes plus a start code; aggregation packets
  // grow by two bytes a unit beyond that.
  size_t start = out.size(), total = 0;
  for (auto p : payloads) total += p.size() + 4;
  out.reserve(start + total);
  H264Depacketizer d;
  for (auto p : payloads) {
    if (auto s = d.Push(p, out); !s) {
      // Push only appends, so this drops the frame's bytes and keeps what the caller had before.
      out.resize(start);
      return s;
    }
  }
  // Push cannot know that no payload follows, so a missing last fragment shows only here.
  if (d.InFragment()) {
    out.resize(start);
    return Error("h264: fragmented unit left unfinished");
  }
  return Ok();
}

Result<std::vector<uint8_t>> DepacketizeH264(std::span<const std::span<const uint8_t>> payloads) {
  std::vector<uint8_t> out;
  auto s = DepacketizeH264(payloads, out);
  if (!s) return std::move(s).error();
  return out;
}

}  // namespace orvy::rtc
