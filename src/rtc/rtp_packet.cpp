/*
 * Converts RTP packets between wire bytes and RtpHeader or RtpPacket values, and edits header
 * extensions in place. Reading goes from RtpPacket::Parse through RtpHeader::Parse to
 * ParseExtensions; the header parser also validates the padding, so the packet parser can cut out
 * the payload by subtraction. Writing goes through MarshalRtp, which lets the header write itself
 * and then adds payload and padding. MarshalSize and MarshalTo share ExtensionBodySize, and the
 * two must stay in step because the size check guards the raw pointer writes.
 */
#include "rtc/rtp_packet.h"

#include <algorithm>
#include <cstring>

#include "rtc/bytes.h"

namespace orvy::rtc {
namespace {

// The one-byte form stores the length minus one in four bits, hence 1 to 16 bytes and no empty
// payload. Id 0 means padding and 15 is reserved.
bool FitsOneByte(const RtpExtension& e) {
  return e.id >= 1 && e.id <= 14 && !e.payload.empty() && e.payload.size() <= 16;
}

// Size of the extension block's body (after its four-byte head), before rounding.
size_t ExtensionBodySize(const RtpHeader& h) {
  size_t n = 0;
  if (h.extension_profile == kOneByteExtensionProfile) {
    // One head byte per element here, two in the two-byte form, and none for an opaque block,
    // whose payload is the whole body.
    for (const auto& e : h.extensions) n += 1 + e.payload.size();
  } else if (h.extension_profile == kTwoByteExtensionProfile) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else {
    for (const auto& e : h.extensions) n += e.payload.size();
  }
  return n;
}

size_t RoundUp4(size_t n) { return (n + 3) & ~size_t(3); }

// Splits the block into elements appended to h.extensions. The profile must already be set on `h`,
// since it selects the element layout.
Status ParseExtensions(RtpHeader& h, std::span<const uint8_t> block) {
  if (h.extension_profile != kOneByteExtensionProfile &&
      h.extension_profile != kTwoByteExtensionProfile) {
    h.extensions.push_back({0, {block.begin(), block.end()}});
    return Ok();
  }
  bool one_byte = h.extension_profile == kOneByteExtensionProfile;
  size_t i = 0;
  while (i < block.size()) {
    uint8_t b = block[i];
    if (b == 0) {  // padding between elements
      ++i;
      continue;
    }
    uint8_t id;
    size_t len;
    if (one_byte) {
      // The high four bits are the id and the low four the length minus one: 0x32 is id 3 with 3
      // bytes.
      id = b >> 4;
      len = (b & 0x0f) + 1u;
      if (id == 15) break;  // reserved: stop reading, as RFC 8285 asks
      if (id == 0) return Error("rtp: extension id 0 with a length");
      i += 1;
    } else {
      // The id byte may be the block's last, so the length byte needs its own bounds check.
      if (i + 1 >= block.size()) return Error("rtp: extension element cut short");
      id = b;
      len = block[i + 1];
      i += 2;
    }
    // `i` is already past the element head and at most block.size(), so the subtraction cannot
    // wrap.
    if (len > block.size() - i) return Error("rtp: extension element longer than its block");
    // A repeated id keeps the first element, so what a reader sees cannot be
    // swapped by a later copy.
    bool seen = std::any_of(h.extensions.begin(), h.extensions.end(),
                            [&](const RtpExtension& e) { return e.id == id; });
    if (!seen) h.extensions.push_back({id, {block.begin() + i, block.begin() + i + len}});
    i += len;
  }
  return Ok();
}

}  // namespace

const std::vector<uint8_t>* RtpHeader::GetExtension(uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return &e.payload;
  }
  return nullptr;
}

// Adds or replaces by id and raises the header to the two-byte form when the new element needs it.
// Replacing or deleting a large element does not lower the form again; it returns to one-byte once
// the last extension is deleted and another is set.
Status RtpHeader::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  if (id == 0) return Error("rtp: extension id 0 is reserved");
  if (payload.size() > 255) return Error("rtp: extension longer than 255 bytes");
  // Such a block is a single opaque payload under id 0, so there is no element list to add to.
  if (extension && extension_profile != kOneByteExtensionProfile &&
      extension_profile != kTwoByteExtensionProfile) {
    return Error("rtp: header carries a non-RFC 8285 extension block");
  }
  RtpExtension* slot = nullptr;
  for (auto& e : extensions) {
    if (e.id == id) slot = &e;
  }
  if (!slot) {
    // push_back may move the vector's storage, so `slot` is taken after it.
    extensions.push_back({id, {}});
    slot = &extensions.back();
  }
  slot->payload.assign(payload.begin(), payload.end());
  if (!extension) {
    extension = true;
    extension_profile = kOneByteExtensionProfile;
  }
  if (extension_profile == kOneByteExtensionProfile && !FitsOneByte(*slot)) {
    extension_profile = kTwoByteExtensionProfile;
  }
  return Ok();
}

bool RtpHeader::DeleteExtension(uint8_t id) {
  auto it = std::find_if(extensions.begin(), extensions.end(),
                         [&](const RtpExtension& e) { return e.id == id; });
  if (it == extensions.end()) return false;
  extensions.erase(it);
  // An empty list clears the flag, so MarshalTo writes no extension head. The old profile value
  // stays but is ignored until SetExtension chooses a new one.
  if (extensions.empty()) extension = false;
  return true;
}

size_t RtpHeader::MarshalSize() const {
  size_t n = kRtpFixedHeaderSize + 4 * csrcs.size();
  if (extension) n += 4 + RoundUp4(ExtensionBodySize(*this));
  return n;
}

// Writes the header only. The padding bit is set here from padding_size, but the padding bytes are
// left to MarshalRtp. An error from the extension part can leave `out` partly written.
Result<size_t> RtpHeader::MarshalTo(std::span<uint8_t> out) const {
  if (csrcs.size() > 15) return Error("rtp: more than 15 CSRCs");
  if (payload_type > 127) return Error("rtp: payload type above 127");
  size_t size = MarshalSize();
  if (out.size() < size) return Error("rtp: buffer too small");
  uint8_t* p = out.data();
  // Version 2 in the top two bits, then padding, extension and the CSRC count. With an extension
  // and two CSRCs and no padding this is 0x80 | 0x10 | 2 = 0x92.
  p[0] = uint8_t(0x80 | (padding_size ? 0x20 : 0) | (extension ? 0x10 : 0) | csrcs.size());
  p[1] = uint8_t((marker ? 0x80 : 0) | payload_type);
  StoreU16(p + 2, sequence_number);
  StoreU32(p + 4, timestamp);
  StoreU32(p + 8, ssrc);
  p += kRtpFixedHeaderSize;
  for (uint32_t c : csrcs) {
    StoreU32(p, c);
    p += 4;
  }
  if (!extension) return size;

  size_t body = RoundUp4(ExtensionBodySize(*this));
  // The block's length field is 16 bits and counts words without the four-byte head.
  if (body / 4 > 0xffff) return Error("rtp: extension block too long");
  StoreU16(p, extension_profile);
  StoreU16(p + 2, uint16_t(body / 4));
  p += 4;
  uint8_t* end = p + body;
  for (const auto& e : extensions) {
    if (extension_profile == kOneByteExtensionProfile) {
      // The fields are public, so an element may have been added without SetExtension's switch of
      // form; an oversized length would spill into the id bits.
      if (!FitsOneByte(e)) return Error("rtp: extension does not fit the one-byte form");
      *p++ = uint8_t(e.id << 4 | (e.payload.size() - 1));
    } else if (extension_profile == kTwoByteExtensionProfile) {
      if (e.id == 0 || e.payload.size() > 255) return Error("rtp: bad two-byte extension");
      *p++ = e.id;
      *p++ = uint8_t(e.payload.size());
    }
    if (!e.payload.empty()) std::memcpy(p, e.payload.data(), e.payload.size());
    p += e.payload.size();
  }
  // Zero bytes up to the word boundary, which ParseExtensions skips as padding.
  std::fill(p, end, 0);
  return size;
}

Result<RtpHeader> RtpHeader::Parse(std::span<const uint8_t> packet, size_t* header_size) {
  if (packet.size() < kRtpFixedHeaderSize) return Error("rtp: packet too short");
  const uint8_t* p = packet.data();
  if ((p[0] >> 6) != 2) return Error("rtp: not version 2");
  RtpHeader h;
  bool padding = p[0] & 0x20;
  h.extension = p[0] & 0x10;
  size_t csrc_count = p[0] & 0x0f;
  h.marker = p[1] & 0x80;
  h.payload_type = p[1] & 0x7f;
  h.sequence_number = LoadU16(p + 2);
  h.timestamp = LoadU32(p + 4);
  h.ssrc = LoadU32(p + 8);

  ByteReader r(packet.subspan(kRtpFixedHeaderSize));
  h.csrcs.resize(csrc_count);
  for (auto& c : h.csrcs) r.U32(c);
  if (!r.ok()) return Error("rtp: CSRC list cut short");
  if (h.extension) {
    uint16_t words = 0;
    std::span<const uint8_t> block;
    r.U16(h.extension_profile);
    r.U16(words);
    if (!r.ok() || !r.Bytes(size_t(words) * 4, block)) return Error("rtp: extension block cut short");
    ORVY_TRY(ParseExtensions(h, block));
  }
  size_t header_end = kRtpFixedHeaderSize + r.position();
  if (padding) {
    size_t pad = packet.back();
    // The last byte counts the padding, itself included. With a 12-byte header in a 20-byte
    // packet, 8 leaves an empty payload and 9 is rejected.
    if (pad == 0 || pad > packet.size() - header_end) return Error("rtp: bad padding length");
    h.padding_size = uint8_t(pad);
  }
  if (header_size) *header_size = header_end;
  return h;
}

Result<size_t> MarshalRtp(const RtpHeader& header, std::span<const uint8_t> payload,
                          std::span<uint8_t> out) {
  auto n = header.MarshalTo(out);
  if (!n) return n;
  size_t total = *n + payload.size() + header.padding_size;
  // MarshalTo has checked room for the header alone, so the whole packet is checked again before
  // the payload is copied.
  if (out.size() < total) return Error("rtp: buffer too small");
  if (!payload.empty()) std::memcpy(out.data() + *n, payload.data(), payload.size());
  if (header.padding_size) {
    uint8_t* pad = out.data() + *n + payload.size();
    std::fill(pad, pad + header.padding_size - 1, 0);
    pad[header.padding_size - 1] = header.padding_size;
  }
  return total;
}

Result<size_t> RtpPacket::MarshalTo(std::span<uint8_t> out) const {
  return MarshalRtp(header, payload, out);
}

Result<std::vector<uint8_t>> RtpPacket::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out);
  if (!n) return n.error();
  return out;
}

Result<RtpPacket> RtpPacket::Parse(std::span<const uint8_t> data) {
  size_t header_size = 0;
  auto h = RtpHeader::Parse(data, &header_size);
  if (!h) return h.error();
  RtpPacket p;
  p.header = std::move(*h);
  // RtpHeader::Parse has limited the padding to what follows the header, so this length cannot
  // wrap below zero.
  auto body = data.subspan(header_size, data.size() - header_size - p.header.padding_size);
  p.payload.assign(body.begin(), body.end());
  return p;
}

}  // namespace orvy::rtc
