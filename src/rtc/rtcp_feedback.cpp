// Feedback messages: PLI and FIR (RFC 4585, RFC 5104), REMB, generic NACK (RFC 4585).
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "rtc/bytes.h"
#include "rtc/rtcp_parts.h"

namespace orvy::rtc {
namespace {

constexpr uint8_t kRembTag[4] = {'R', 'E', 'M', 'B'};
// Largest value of the 18-bit mantissa, 262143; it also serves as the mask that separates mantissa
// from exponent.
constexpr uint32_t kMaxMantissa = (1u << 18) - 1;

// Completes a message whose body was built separately, because the header in front of it carries
// the length. The length field counts words minus one, which equals the body's word count, so that
// count must fit in 16 bits. The check comes before the first append, so `out` is unchanged on
// failure. Bodies must be a multiple of 4 bytes, as those built below are.
Status Finish(std::vector<uint8_t>& out, uint8_t fmt, uint8_t type, const std::vector<uint8_t>& body) {
  if (body.size() / 4 > 0xffff) return Error("rtcp: packet too long");
  AppendRtcpHeader(out, fmt, type, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return Ok();
}

}  // namespace

Result<PictureLossIndication> ParsePictureLoss(std::span<const uint8_t> body) {
  ByteReader r(body);
  PictureLossIndication p;
  r.U32(p.sender_ssrc);
  r.U32(p.media_ssrc);
  if (!r.ok()) return Error("rtcp: picture loss indication cut short");
  return p;
}

Result<FullIntraRequest> ParseFullIntraRequest(std::span<const uint8_t> body) {
  ByteReader r(body);
  FullIntraRequest p;
  r.U32(p.sender_ssrc);
  r.U32(p.media_ssrc);
  // The entries must fill the rest of the body exactly, 8 bytes each, so the loop below cannot run
  // short. A 24-byte body leaves 16 bytes after the two SSRCs, giving two entries.
  if (!r.ok() || r.remaining() % 8) return Error("rtcp: full intra request malformed");
  p.entries.resize(r.remaining() / 8);
  for (auto& e : p.entries) {
    r.U32(e.ssrc);
    r.U8(e.sequence_number);
    r.Skip(3);
  }
  return p;
}

Result<GenericNack> ParseGenericNack(std::span<const uint8_t> body) {
  ByteReader r(body);
  GenericNack p;
  r.U32(p.sender_ssrc);
  r.U32(p.media_ssrc);
  if (!r.ok() || r.remaining() % 4) return Error("rtcp: generic nack malformed");
  p.pairs.resize(r.remaining() / 4);
  for (auto& pair : p.pairs) {
    r.U16(pair.packet_id);
    r.U16(pair.lost_bitmask);
  }
  return p;
}

Result<std::optional<Remb>> ParseRemb(std::span<const uint8_t> body) {
  ByteReader r(body);
  Remb p;
  uint32_t media = 0;
  std::span<const uint8_t> tag;
  r.U32(p.sender_ssrc);
  r.U32(media);
  if (!r.ok()) return Error("rtcp: application feedback cut short");
  // A missing or different tag means some other application feedback, so it gives an empty
  // optional rather than an error that would fail the whole datagram.
  if (!r.Bytes(4, tag) || std::memcmp(tag.data(), kRembTag, 4) != 0) return std::optional<Remb>();
  uint8_t count = 0;
  uint32_t bits = 0;
  r.U8(count);
  r.U24(bits);
  if (!r.ok()) return Error("rtcp: remb cut short");
  uint32_t exponent = bits >> 18;
  uint32_t mantissa = bits & kMaxMantissa;
  // The top 6 of the 24 bits are the exponent and the low 18 the mantissa: exponent 2 with
  // mantissa 250000 is 1000000 bits per second.
  p.bitrate = std::ldexp(double(mantissa), int(exponent));
  // The count is a single byte, so at most 255 entries are allocated before the list is known to
  // be complete.
  p.ssrcs.resize(count);
  for (auto& s : p.ssrcs) r.U32(s);
  if (!r.ok()) return Error("rtcp: remb ssrc list cut short");
  return std::optional<Remb>(std::move(p));
}

Status MarshalPictureLoss(const PictureLossIndication& p, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(p.sender_ssrc);
  w.U32(p.media_ssrc);
  return Finish(out, kFmtPictureLoss, kRtcpPayloadFeedback, body);
}

Status MarshalFullIntraRequest(const FullIntraRequest& p, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(p.sender_ssrc);
  w.U32(p.media_ssrc);
  for (const auto& e : p.entries) {
    w.U32(e.ssrc);
    w.U8(e.sequence_number);
    w.Zeros(3);
  }
  return Finish(out, kFmtFullIntraRequest, kRtcpPayloadFeedback, body);
}

Status MarshalRemb(const Remb& p, std::vector<uint8_t>& out) {
  if (p.ssrcs.size() > 255) return Error("rtcp: remb names more than 255 streams");
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!(p.bitrate >= 0)) return Error("rtcp: remb bitrate is negative or not a number");
  // The largest exponent keeps any finite rate representable; beyond it the field
  // saturates rather than wrapping to a small number.
  uint32_t exponent = 0;
  double m = std::floor(p.bitrate);
  // Halves the rate until it fits the mantissa: 1000000 becomes 500000, then 250000 with exponent
  // 2. Each step rounds down, so the rate sent does not exceed the one given. The exponent limit
  // also ends the loop for an infinite rate.
  while (m > kMaxMantissa && exponent < 63) {
    m = std::floor(m / 2);
    ++exponent;
  }
  uint32_t mantissa = m > kMaxMantissa ? kMaxMantissa : uint32_t(m);
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(p.sender_ssrc);
  w.U32(0);
  w.Bytes(kRembTag);
  w.U8(uint8_t(p.ssrcs.size()));
  w.U24(exponent << 18 | mantissa);
  for (uint32_t s : p.ssrcs) w.U32(s);
  return Finish(out, kFmtApplicationLayer, kRtcpPayloadFeedback, body);
}

Status MarshalGenericNack(const GenericNack& p, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(p.sender_ssrc);
  w.U32(p.media_ssrc);
  for (const auto& pair : p.pairs) {
    w.U16(pair.packet_id);
    w.U16(pair.lost_bitmask);
  }
  return Finish(out, kFmtGenericNack, kRtcpTransportFeedback, body);
}

std::vector<uint16_t> GenericNack::SequenceNumbers() const {
  std::vector<uint16_t> out;
  for (const auto& pair : pairs) {
    out.push_back(pair.packet_id);
    for (int i = 0; i < 16; ++i) {
      // Numbers wrap at 16 bits: packet_id 65535 with bit 0 set asks for 65535 and 0.
      if (pair.lost_bitmask & (1u << i)) out.push_back(uint16_t(pair.packet_id + i + 1));
    }
  }
  return out;
}

// Only the newest pair is tried for each number, so ascending input packs best, while going
// backwards opens a new pair. For 65535, 0, 2 the distances are 1 and 3, giving one pair with
// bitmask 0b101; for 10, 9 the distance wraps to 65535 and two pairs result.
std::vector<GenericNack::Pair> GenericNack::PairsFor(std::span<const uint16_t> sequence_numbers) {
  std::vector<Pair> pairs;
  std::unordered_set<uint16_t> placed;
  for (uint16_t s : sequence_numbers) {
    if (!placed.insert(s).second) continue;
    // Into the last pair when it is within the 16 that pair covers.
    if (!pairs.empty()) {
      uint16_t d = uint16_t(s - pairs.back().packet_id);
      if (d >= 1 && d <= 16) {
        pairs.back().lost_bitmask |= uint16_t(1u << (d - 1));
        continue;
      }
    }
    pairs.push_back({s, 0});
  }
  return pairs;
}

}  // namespace orvy::rtc
