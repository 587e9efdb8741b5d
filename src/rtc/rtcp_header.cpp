/*
 * Reads, checks and writes the common packet header, and strips padding so that body parsers see
 * content alone.
 */
#include "rtc/rtcp_header.h"

#include "rtc/bytes.h"

namespace orvy::rtc {

Result<RtcpHeader> ParseRtcpHeader(std::span<const uint8_t> data) {
  if (data.size() < kRtcpHeaderSize) return Error("rtcp: packet too short");
  if ((data[0] >> 6) != 2) return Error("rtcp: not version 2");
  RtcpHeader h;
  h.padding = (data[0] & 0x20) != 0;
  h.count = data[0] & 0x1f;
  h.type = data[1];
  h.length = LoadU16(data.data() + 2);
  if (h.PacketSize() > data.size()) return Error("rtcp: length exceeds the datagram");
  return h;
}

Result<std::span<const uint8_t>> RtcpBody(std::span<const uint8_t> packet, const RtcpHeader& h) {
  // `h` must be the header parsed from this packet; subspan itself checks no bounds.
  auto body = packet.subspan(kRtcpHeaderSize, h.PacketSize() - kRtcpHeaderSize);
  if (h.padding) {
    if (body.empty()) return Error("rtcp: padding without a body");
    size_t pad = body.back();
    // The last byte counts the padding including itself, so 0 is invalid. A 12-byte body ending in
    // 4 keeps 8 bytes.
    if (pad == 0 || pad > body.size()) return Error("rtcp: bad padding length");
    body = body.first(body.size() - pad);
  }
  return body;
}

void AppendRtcpHeader(std::vector<uint8_t>& out, uint8_t count, uint8_t type, size_t body_size) {
  ByteWriter w(out);
  // 0x80 is version 2 with the padding bit clear.
  w.U8(uint8_t(0x80 | (count & 0x1f)));
  w.U8(type);
  w.U16(uint16_t(body_size / 4));
}

}  // namespace orvy::rtc
