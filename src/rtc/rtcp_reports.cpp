// Sender and receiver reports, source descriptions and goodbyes (RFC 3550 §6.4–6.6).
#include <algorithm>

#include "rtc/bytes.h"
#include "rtc/rtcp_parts.h"

namespace orvy::rtc {
namespace {

// The header's count field is five bits wide, so one packet can announce at most 31 blocks, chunks
// or sources. The marshal functions check this before they narrow the size to uint8_t.
constexpr size_t kMaxCount = 31;

// Reads `count` blocks of 24 bytes without testing each read and asks r.ok() once at the end. On
// failure `out` still has `count` entries with incomplete values, so callers must drop it, as both
// report parsers do by returning an error.
bool ReadReports(ByteReader& r, size_t count, std::vector<ReceptionReport>& out) {
  out.resize(count);
  for (auto& b : out) {
    uint32_t lost = 0;
    r.U32(b.ssrc);
    r.U8(b.fraction_lost);
    r.U24(lost);
    r.U32(b.highest_sequence);
    r.U32(b.jitter);
    r.U32(b.last_sender_report);
    r.U32(b.delay);
    // Sign-extends the 24-bit two's complement loss count, which can be negative when duplicates
    // arrive: 0xffffff becomes 16777215 - 16777216 = -1, 0x800000 becomes -8388608, and 0x7fffff
    // stays 8388607.
    b.total_lost = (lost & 0x800000) ? int32_t(lost) - 0x1000000 : int32_t(lost);
  }
  return r.ok();
}

Status WriteReports(ByteWriter& w, const std::vector<ReceptionReport>& reports) {
  for (const auto& b : reports) {
    // Without this range check the mask below would wrap silently: 0x800000 would be read back as
    // -8388608.
    if (b.total_lost < -0x800000 || b.total_lost > 0x7fffff) {
      return Error("rtcp: cumulative loss outside 24 bits");
    }
    w.U32(b.ssrc);
    w.U8(b.fraction_lost);
    // The inverse of the sign extension in ReadReports: -1 goes out as 0xffffff.
    w.U24(uint32_t(b.total_lost) & 0xffffff);
    w.U32(b.highest_sequence);
    w.U32(b.jitter);
    w.U32(b.last_sender_report);
    w.U32(b.delay);
  }
  return Ok();
}

// Appends one finished packet to `out`, so several calls can build a compound packet. The body
// comes in its own buffer because the header carries its length; the size checks run before `out`
// is touched.
Status FinishReport(std::vector<uint8_t>& out, uint8_t count, uint8_t type, const std::vector<uint8_t>& body) {
  if (body.size() % 4 != 0) return Error("rtcp: body not a multiple of 4 bytes");
  // RTCP stores the packet length in 32-bit words minus one. With the four-byte header that equals
  // body.size() / 4, which must fit 16 bits.
  if (body.size() / 4 > 0xffff) return Error("rtcp: packet too long");
  AppendRtcpHeader(out, count, type, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return Ok();
}

// Aligns to the writer's own size, so it relies on the body buffer having started empty. Size 5
// gets three zeros, size 8 none.
void PadTo4(ByteWriter& w) {
  while (w.size() % 4) w.U8(0);
}

}  // namespace

Result<SenderReport> ParseSenderReport(const RtcpHeader& h, std::span<const uint8_t> body) {
  ByteReader r(body);
  SenderReport p;
  uint32_t ntp_hi = 0, ntp_lo = 0;
  r.U32(p.ssrc);
  r.U32(ntp_hi);
  r.U32(ntp_lo);
  r.U32(p.rtp_time);
  r.U32(p.packet_count);
  r.U32(p.octet_count);
  // Seconds sit in the high word and the fraction in the low one. The cast must come before the
  // shift, since shifting a 32-bit value by 32 is undefined.
  p.ntp_time = uint64_t(ntp_hi) << 32 | ntp_lo;
  // The fixed fields are tested first, so a truncated packet fails before any report blocks are
  // allocated.
  if (!r.ok() || !ReadReports(r, h.count, p.reports)) return Error("rtcp: sender report cut short");
  // What follows the announced blocks is the profile-specific extension, kept as raw bytes.
  auto rest = r.Rest();
  if (rest.size() % 4) return Error("rtcp: sender report extension not word-aligned");
  p.extensions.assign(rest.begin(), rest.end());
  return p;
}

Result<ReceiverReport> ParseReceiverReport(const RtcpHeader& h, std::span<const uint8_t> body) {
  ByteReader r(body);
  ReceiverReport p;
  r.U32(p.ssrc);
  if (!r.ok() || !ReadReports(r, h.count, p.reports)) return Error("rtcp: receiver report cut short");
  auto rest = r.Rest();
  if (rest.size() % 4) return Error("rtcp: receiver report extension not word-aligned");
  p.extensions.assign(rest.begin(), rest.end());
  return p;
}

Result<SourceDescription> ParseSourceDescription(const RtcpHeader& h, std::span<const uint8_t> body) {
  ByteReader r(body);
  SourceDescription p;
  for (size_t c = 0; c < h.count; ++c) {
    SdesChunk chunk;
    if (!r.U32(chunk.source)) return Error("rtcp: source description cut short");
    for (;;) {
      uint8_t type = 0;
      if (!r.U8(type)) return Error("rtcp: source description item cut short");
      if (type == 0) break;  // end of the item list; the chunk pads to a word boundary
      uint8_t len = 0;
      std::span<const uint8_t> text;
      if (!r.U8(len) || !r.Bytes(len, text)) return Error("rtcp: source description item cut short");
      chunk.items.push_back({type, std::string(text.begin(), text.end())});
    }
    // The position is measured from the body's start, which is itself word-aligned. A chunk with a
    // three-byte text ends its null at 4 + 2 + 3 + 1 = 10 and skips 2; at 12 the outer modulo
    // turns 4 into 0.
    size_t pad = (4 - r.position() % 4) % 4;
    if (!r.Skip(pad)) return Error("rtcp: source description chunk not padded");
    p.chunks.push_back(std::move(chunk));
  }
  return p;
}

Result<Goodbye> ParseGoodbye(const RtcpHeader& h, std::span<const uint8_t> body) {
  ByteReader r(body);
  Goodbye p;
  p.sources.resize(h.count);
  for (auto& s : p.sources) r.U32(s);
  if (!r.ok()) return Error("rtcp: goodbye cut short");
  uint8_t len = 0;
  // The reason is optional: having no byte left here is a normal end and leaves it empty. Once a
  // length byte exists, its text must be complete.
  if (r.U8(len)) {
    std::span<const uint8_t> text;
    if (!r.Bytes(len, text)) return Error("rtcp: goodbye reason cut short");
    p.reason.assign(text.begin(), text.end());
  }
  return p;
}

Status MarshalSenderReport(const SenderReport& p, std::vector<uint8_t>& out) {
  if (p.reports.size() > kMaxCount) return Error("rtcp: more than 31 report blocks");
  if (p.extensions.size() % 4) return Error("rtcp: report extension not word-aligned");
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(p.ssrc);
  w.U32(uint32_t(p.ntp_time >> 32));
  w.U32(uint32_t(p.ntp_time));
  w.U32(p.rtp_time);
  w.U32(p.packet_count);
  w.U32(p.octet_count);
  ORVY_TRY(WriteReports(w, p.reports));
  w.Bytes(p.extensions);
  // The count is written from the vector's size, which the first check holds to 31, so the
  // narrowing loses nothing.
  return FinishReport(out, uint8_t(p.reports.size()), kRtcpSenderReport, body);
}

Status MarshalReceiverReport(const ReceiverReport& p, std::vector<uint8_t>& out) {
  if (p.reports.size() > kMaxCount) return Error("rtcp: more than 31 report blocks");
  if (p.extensions.size() % 4) return Error("rtcp: report extension not word-aligned");
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(p.ssrc);
  ORVY_TRY(WriteReports(w, p.reports));
  w.Bytes(p.extensions);
  return FinishReport(out, uint8_t(p.reports.size()), kRtcpReceiverReport, body);
}

Status MarshalSourceDescription(const SourceDescription& p, std::vector<uint8_t>& out) {
  if (p.chunks.size() > kMaxCount) return Error("rtcp: more than 31 source description chunks");
  std::vector<uint8_t> body;
  ByteWriter w(body);
  for (const auto& chunk : p.chunks) {
    w.U32(chunk.source);
    for (const auto& item : chunk.items) {
      // Type 0 would be taken for the end of the item list by ParseSourceDescription, and the rest
      // of the chunk would be misread.
      if (item.type == 0 || item.type > kSdesPrivate) return Error("rtcp: bad source description item type");
      if (item.text.size() > 255) return Error("rtcp: source description item longer than 255 bytes");
      w.U8(item.type);
      w.U8(uint8_t(item.text.size()));
      w.Bytes({reinterpret_cast<const uint8_t*>(item.text.data()), item.text.size()});
    }
    // The terminating null item, then zeros up to the next word: at least one zero.
    w.U8(0);
    // With a two-byte text the chunk holds 4 + 2 + 2 + 1 = 9 bytes here and grows to 12, so the
    // next chunk's source starts on a word.
    PadTo4(w);
  }
  return FinishReport(out, uint8_t(p.chunks.size()), kRtcpSourceDescription, body);
}

Status MarshalGoodbye(const Goodbye& p, std::vector<uint8_t>& out) {
  if (p.sources.size() > kMaxCount) return Error("rtcp: more than 31 goodbye sources");
  if (p.reason.size() > 255) return Error("rtcp: goodbye reason longer than 255 bytes");
  std::vector<uint8_t> body;
  ByteWriter w(body);
  for (uint32_t s : p.sources) w.U32(s);
  // An empty reason leaves out the length byte too; ParseGoodbye gives back an empty string for
  // that. The reason "bye" takes 1 + 3 bytes and needs no padding.
  if (!p.reason.empty()) {
    w.U8(uint8_t(p.reason.size()));
    w.Bytes({reinterpret_cast<const uint8_t*>(p.reason.data()), p.reason.size()});
    PadTo4(w);
  }
  return FinishReport(out, uint8_t(p.sources.size()), kRtcpGoodbye, body);
}

}  // namespace orvy::rtc
