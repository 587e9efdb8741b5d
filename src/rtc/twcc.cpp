/*
 * Converts transport-wide feedback between its wire form and TwccFeedback, and builds a
 * TwccFeedback from a list of arrivals. Parse and MarshalTo go through the same order: fixed
 * fields, status chunks, then deltas whose widths the statuses dictate. Both pair deltas with
 * statuses through ForEachPacket, so that walk sets the delta order for reading and writing.
 * BuildTwccFeedback yields chunks that cover the status count exactly, which is the agreement
 * MarshalTo checks before it appends anything. The functions share no state beyond the values
 * passed in.
 */
#include "rtc/twcc.h"

#include <algorithm>

#include "rtc/bytes.h"
#include "rtc/rtcp_header.h"

namespace orvy::rtc {
namespace {

constexpr size_t kFixedSize = 16;  // two SSRCs, base, count, reference time, feedback count
constexpr uint16_t kMaxRunLength = 0x1fff;

// Reserved counts as not received here, so it takes no delta bytes; reading and writing must agree
// on this or later deltas shift.
bool Received(TwccStatus s) { return s == TwccStatus::small_delta || s == TwccStatus::large_delta; }

// The top bit clear means a run; otherwise the next bit tells one-bit from two-bit vectors. For
// example 0x2005 has the top bit clear, symbol 1 (small delta) and a run of 5.
TwccChunk DecodeChunk(uint16_t v) {
  TwccChunk c;
  if ((v & 0x8000) == 0) {
    c.kind = TwccChunk::Kind::run_length;
    c.symbol = TwccStatus((v >> 13) & 3);
    c.run_length = v & kMaxRunLength;
  } else if ((v & 0x4000) == 0) {
    c.kind = TwccChunk::Kind::one_bit_vector;
    c.symbol_count = 14;
    for (int i = 0; i < 14; ++i) c.symbols[i] = TwccStatus((v >> (13 - i)) & 1);
  } else {
    c.kind = TwccChunk::Kind::two_bit_vector;
    c.symbol_count = 7;
    // The first symbol sits in bits 13 and 12, the seventh in bits 1 and 0.
    for (int i = 0; i < 7; ++i) c.symbols[i] = TwccStatus((v >> (12 - 2 * i)) & 3);
  }
  return c;
}

// The inverse of DecodeChunk. Counts are checked before the loops because a larger one would make
// the shift negative. Slots past symbol_count stay zero. A two-bit chunk of large, small gives
// 0xc000 | 0x2000 | 0x0400 = 0xe400.
Result<uint16_t> EncodeChunk(const TwccChunk& c) {
  switch (c.kind) {
    case TwccChunk::Kind::run_length:
      if (c.run_length > kMaxRunLength) return Error("twcc: run length above 8191");
      return uint16_t(uint16_t(c.symbol) << 13 | c.run_length);
    case TwccChunk::Kind::one_bit_vector: {
      if (c.symbol_count > 14) return Error("twcc: too many symbols in a chunk");
      uint16_t v = 0x8000;
      for (int i = 0; i < c.symbol_count; ++i) {
        // One bit can only say not received or small delta; a 2 would spill into the neighbouring
        // symbol.
        if (uint8_t(c.symbols[i]) > 1) return Error("twcc: large delta in a one-bit chunk");
        v |= uint16_t(uint16_t(c.symbols[i]) << (13 - i));
      }
      return v;
    }
    case TwccChunk::Kind::two_bit_vector: {
      if (c.symbol_count > 7) return Error("twcc: too many symbols in a chunk");
      uint16_t v = 0xc000;
      for (int i = 0; i < c.symbol_count; ++i) v |= uint16_t(uint16_t(c.symbols[i]) << (12 - 2 * i));
      return v;
    }
  }
  return Error("twcc: unknown chunk kind");
}

}  // namespace

Result<TwccFeedback> TwccFeedback::Parse(std::span<const uint8_t> packet) {
  auto header = ParseRtcpHeader(packet);
  if (!header) return header.error();
  if (header->type != kRtcpTransportFeedback || header->count != kFmtTransportCc) {
    return Error("twcc: not a transport-wide feedback packet");
  }
  auto body = RtcpBody(packet.first(header->PacketSize()), *header);
  if (!body) return body.error();
  if (body->size() < kFixedSize) return Error("twcc: packet too short");

  ByteReader r(*body);
  TwccFeedback f;
  r.U32(f.sender_ssrc);
  r.U32(f.media_ssrc);
  r.U16(f.base_sequence);
  r.U16(f.packet_status_count);
  r.U24(f.reference_time);
  r.U8(f.feedback_count);

  // Chunks until they cover the status count. Each chunk costs two bytes, so the packet
  // length bounds the loop whatever the chunks claim.
  uint32_t covered = 0;
  size_t received = 0;
  while (covered < f.packet_status_count) {
    uint16_t v = 0;
    if (!r.U16(v)) return Error("twcc: packet chunks end before the status count");
    TwccChunk c = DecodeChunk(v);
    // The last chunk may reach past the count: with 10 statuses and a 14-symbol vector, used is 10
    // and symbol_count drops to 10 below. A run keeps its wire length, since ForEachPacket stops
    // at the count anyway.
    uint32_t used = std::min<uint32_t>(c.size(), f.packet_status_count - covered);
    if (c.kind == TwccChunk::Kind::run_length) {
      if (Received(c.symbol)) received += used;
    } else {
      for (uint32_t i = 0; i < used; ++i) received += Received(c.symbols[i]);
    }
    covered += used;
    // Symbols past the status count carry nothing; keeping only those in use makes a
    // parsed packet equal to the one that was built.
    if (c.kind != TwccChunk::Kind::run_length) c.symbol_count = uint8_t(used);
    f.chunks.push_back(c);
  }

  // Deltas follow in status order. A packet cut short keeps the deltas it has: the
  // reader of the feedback stops where they end.
  f.deltas.reserve(std::min(received, r.remaining()));
  // The callback fills f.deltas while the walk reads it, so has_delta and delta mean nothing here
  // and only the status may be used.
  f.ForEachPacket([&](const Packet& p) {
    if (!r.ok() || !Received(p.status)) return;
    if (p.status == TwccStatus::small_delta) {
      uint8_t d = 0;
      if (r.U8(d)) f.deltas.push_back(d);
    } else {
      uint16_t d = 0;
      // Large deltas are signed: 0xffff becomes -1, an arrival 250 µs before the previous one.
      if (r.U16(d)) f.deltas.push_back(int16_t(d));
    }
  });
  return f;
}

Status TwccFeedback::MarshalTo(std::vector<uint8_t>& out) const {
  // Check that chunks, count and deltas agree before writing anything.
  uint32_t covered = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The last chunk may overrun the count, but a chunk that starts after the count is covered
    // would be read back as delta bytes.
    if (covered >= packet_status_count) return Error("twcc: chunks beyond the status count");
    covered += chunks[i].size();
  }
  if (covered < packet_status_count) return Error("twcc: chunks cover fewer statuses than the count");
  size_t received = 0;
  // The callback cannot return from MarshalTo, so it leaves its error here; a later error replaces
  // an earlier one.
  Status bad = Ok();
  ForEachPacket([&](const Packet& p) {
    if (!Received(p.status)) return;
    ++received;
    if (!p.has_delta) {
      bad = Error("twcc: a received packet has no delta");
    } else if (p.status == TwccStatus::small_delta && (p.delta < 0 || p.delta > 255)) {
      bad = Error("twcc: small delta out of range");
    } else if (p.delta < -32768 || p.delta > 32767) {
      bad = Error("twcc: large delta out of range");
    }
  });
  if (!bad) return bad;
  // Every received status has a delta by now, so a mismatch can only mean a surplus.
  if (received != deltas.size()) return Error("twcc: more deltas than received packets");

  // The body is built apart from out, so a chunk that fails to encode leaves the caller's buffer
  // untouched, and the header can be given the final size.
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(sender_ssrc);
  w.U32(media_ssrc);
  w.U16(base_sequence);
  w.U16(packet_status_count);
  w.U24(reference_time & 0xffffff);
  w.U8(feedback_count);
  for (const TwccChunk& c : chunks) {
    auto v = EncodeChunk(c);
    if (!v) return v.error();
    w.U16(*v);
  }
  ForEachPacket([&](const Packet& p) {
    if (p.status == TwccStatus::small_delta) w.U8(uint8_t(p.delta));
    if (p.status == TwccStatus::large_delta) w.U16(uint16_t(int16_t(p.delta)));
  });
  // RTCP padding (the last byte says how many) brings the packet to a 32-bit boundary.
  size_t pad = (4 - body.size() % 4) % 4;
  // For example, 16 fixed bytes, one chunk and three small deltas make 21 bytes: pad is 3, written
  // as 0, 0, 3.
  if (pad) {
    w.Zeros(pad - 1);
    w.U8(uint8_t(pad));
  }
  // The RTCP length field has 16 bits and counts 32-bit words without the header's first word, so
  // 0xffff words of body is the limit.
  if (body.size() > 0xffff * 4) return Error("twcc: packet too long");
  size_t start = out.size();
  AppendRtcpHeader(out, kFmtTransportCc, kRtcpTransportFeedback, body.size());
  // Sets the padding bit in this packet's first byte; out may already hold other packets before
  // start.
  if (pad) out[start] |= 0x20;
  out.insert(out.end(), body.begin(), body.end());
  return Ok();
}

Result<std::vector<uint8_t>> TwccFeedback::Marshal() const {
  std::vector<uint8_t> out;
  auto s = MarshalTo(out);
  if (!s) return std::move(s).error();
  return out;
}

Result<TwccFeedback> BuildTwccFeedback(uint32_t sender_ssrc, uint32_t media_ssrc,
                                       uint16_t base_sequence, uint32_t reference_time,
                                       uint8_t feedback_count,
                                       std::span<const TwccArrival> packets) {
  if (packets.size() > 0xffff) return Error("twcc: more than 65535 packets in one feedback");
  TwccFeedback f;
  f.sender_ssrc = sender_ssrc;
  f.media_ssrc = media_ssrc;
  f.base_sequence = base_sequence;
  f.packet_status_count = uint16_t(packets.size());
  f.reference_time = reference_time & 0xffffff;
  f.feedback_count = feedback_count;

  std::vector<TwccStatus> status(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    const TwccArrival& a = packets[i];
    if (!a.received) {
      status[i] = TwccStatus::not_received;
      continue;
    }
    if (a.delta < -32768 || a.delta > 32767) return Error("twcc: receive delta out of range");
    // A negative delta, from a packet that arrived before its predecessor in sequence, needs the
    // large symbol however small it is.
    status[i] = (a.delta >= 0 && a.delta <= 255) ? TwccStatus::small_delta : TwccStatus::large_delta;
    f.deltas.push_back(a.delta);
  }

  // Greedy chunking: a run-length chunk when a run beats what a vector would hold,
  // otherwise the densest vector the next symbols allow.
  size_t i = 0;
  while (i < status.size()) {
    size_t run = 1;
    while (i + run < status.size() && run < kMaxRunLength && status[i + run] == status[i]) ++run;
    bool large = status[i] == TwccStatus::large_delta;
    // 14 and 7 are what the one-bit and two-bit vectors hold. A run that reaches the end also fits
    // one chunk. Three small, one large and five small become a two-bit vector of seven, then a
    // run of two.
    if (run >= 14 || (large && run >= 7) || i + run == status.size()) {
      TwccChunk c;
      c.kind = TwccChunk::Kind::run_length;
      c.symbol = status[i];
      c.run_length = uint16_t(run);
      f.chunks.push_back(c);
      i += run;
      continue;
    }
    size_t n14 = std::min<size_t>(14, status.size() - i);
    // The look-ahead spans 14 symbols, so a large delta in tenth place already makes this chunk a
    // two-bit vector of the first seven.
    bool needs_two_bits = std::any_of(status.begin() + i, status.begin() + i + n14,
                                      [](TwccStatus s) { return s == TwccStatus::large_delta; });
    TwccChunk c;
    c.kind = needs_two_bits ? TwccChunk::Kind::two_bit_vector : TwccChunk::Kind::one_bit_vector;
    c.symbol_count = uint8_t(std::min<size_t>(needs_two_bits ? 7 : 14, status.size() - i));
    std::copy_n(status.begin() + i, c.symbol_count, c.symbols.begin());
    f.chunks.push_back(c);
    i += c.symbol_count;
  }
  return f;
}

}  // namespace orvy::rtc
