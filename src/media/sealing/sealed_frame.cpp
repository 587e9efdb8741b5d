/*
 * Turns a frame with chosen clear ranges into a sealed one and back. Sealing checks the ranges,
 * lays the trailer out behind the body and then runs one cipher operation: nonce from the counter,
 * header and clear bytes as additional data, the gaps encrypted in place, the tag last. Opening
 * works on a frame that was parsed first and feeds the same pieces in the same order, through the
 * same helpers. It authenticates the header bytes as they arrived, not a re-encoding of them.
 */
#include "media/sealing/sealed_frame.h"

#include <algorithm>

#include "media/sealing/leb128.h"

namespace orvy::media {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// Calls fn(off, n) for every run of the frame outside the ranges, in order.
template <class Fn>
Status ForEachGap(size_t size, const std::vector<FrameRange>& ranges, Fn&& fn) {
  // Gaps may be empty: size 10 with the one range {0, 4} gives fn (0, 0) and then (4, 6). The
  // ranges must be ascending and inside the frame, or these subtractions wrap around.
  size_t at = 0;
  for (const FrameRange& r : ranges) {
    ORVY_TRY(fn(at, r.off - at));
    at = r.off + r.n;
  }
  return fn(at, size - at);
}

// Additional data: the header, then the bytes of every clear range in order. Each piece
// handed to the cipher costs about as much as sealing 100 bytes, so the usual few clear
// bytes go over in one piece.
Status AddAad(GcmOp& op, std::span<const uint8_t> header, std::span<const uint8_t> body,
              const std::vector<FrameRange>& ranges) {
  uint8_t joined[512];
  size_t n = header.size();
  for (const FrameRange& r : ranges) n += r.n;
  // Both branches hand over the same bytes in the same order; only the number of pieces differs.
  if (n <= sizeof joined) {
    uint8_t* at = std::copy(header.begin(), header.end(), joined);
    for (const FrameRange& r : ranges) at = std::copy_n(body.begin() + r.off, r.n, at);
    return op.Aad({joined, n});
  }
  ORVY_TRY(op.Aad(header));
  for (const FrameRange& r : ranges) ORVY_TRY(op.Aad(body.subspan(r.off, r.n)));
  return Ok();
}

bool RangesFit(const std::vector<FrameRange>& ranges, size_t size) {
  size_t end = 0;
  for (const FrameRange& r : ranges) {
    // The length is compared with what is left after r.off, since r.off + r.n could wrap; the test
    // of r.off against size keeps that subtraction valid. A range may begin right where the last
    // one ended.
    if (r.off < end || r.off > size || r.n > size - r.off) return false;
    end = r.off + r.n;
  }
  return true;
}

}  // namespace

bool Sealed(std::span<const uint8_t> frame) {
  size_t n = frame.size();
  // Three bytes are the least because ParseSealed reads the length byte in front of the marker as
  // soon as this holds.
  return n >= 3 && frame[n - 2] == kSealMarker[0] && frame[n - 1] == kSealMarker[1];
}

namespace {

void AppendHeader(std::vector<uint8_t>& out, const SealedHeader& head) {
  PutUleb(out, head.counter);
  PutUleb(out, head.epoch);
  PutUleb(out, head.sender);
  PutUleb(out, head.ranges.size());
  for (const FrameRange& r : head.ranges) {
    PutUleb(out, r.off);
    PutUleb(out, r.n);
  }
}

}  // namespace

size_t SealedHeaderSize(const SealedHeader& head) {
  size_t n = UlebSize(head.counter) + UlebSize(head.epoch) + UlebSize(head.sender) +
             UlebSize(head.ranges.size());
  for (const FrameRange& r : head.ranges) n += UlebSize(r.off) + UlebSize(r.n);
  return n;
}

std::vector<uint8_t> EncodeHeader(const SealedHeader& head) {
  std::vector<uint8_t> out;
  out.reserve(SealedHeaderSize(head));
  AppendHeader(out, head);
  return out;
}

Result<ParsedFrame> ParseSealed(std::span<const uint8_t> frame) {
  if (!Sealed(frame)) return Error(std::string(kNotSealed));
  size_t total = frame.size();
  size_t trailer = frame[total - 3];
  // The length byte counts the whole trailer, itself and the marker included. The shortest header
  // is four one-byte numbers, so 19 is the smallest value, and the test against total keeps
  // body_len from wrapping.
  if (trailer < 4 + kTrailerOverhead || trailer > total) return Error(std::string(kBadTrailer));
  size_t body_len = total - trailer;
  std::span<const uint8_t> header = frame.subspan(body_len + kTagSize, trailer - kTrailerOverhead);

  SealedHeader head;
  size_t pos = 0;
  // After a failed read the later ones are skipped and stay empty, so testing count alone covers
  // all four numbers.
  std::optional<uint64_t> counter = ReadUleb(header, &pos);
  std::optional<uint64_t> epoch = counter ? ReadUleb(header, &pos) : std::nullopt;
  std::optional<uint64_t> sender = epoch ? ReadUleb(header, &pos) : std::nullopt;
  std::optional<uint64_t> count = sender ? ReadUleb(header, &pos) : std::nullopt;
  // Each range takes at least two bytes, so the count is bounded by what is left.
  if (!count || *counter > kMax32 || *sender > kMax32 || *count > (header.size() - pos) / 2) {
    return Error(std::string(kBadTrailer));
  }
  head.counter = static_cast<uint32_t>(*counter);
  head.epoch = *epoch;
  head.sender = static_cast<uint32_t>(*sender);

  // A header has at most 255 - 15 = 240 bytes, of which the four numbers take at least 4, so this
  // reserves 118 ranges at most.
  head.ranges.reserve(static_cast<size_t>(*count));
  uint64_t end = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    std::optional<uint64_t> off = ReadUleb(header, &pos);
    std::optional<uint64_t> n = off ? ReadUleb(header, &pos) : std::nullopt;
    // Compared by subtraction: off + n may wrap around.
    if (!n || *off < end || *off > body_len || *n > body_len - *off) {
      return Error(std::string(kBadRanges));
    }
    end = *off + *n;
    head.ranges.push_back({static_cast<size_t>(*off), static_cast<size_t>(*n)});
  }
  // Bytes left over are refused, so the length byte and the range count have to agree.
  if (pos != header.size()) return Error(std::string(kBadTrailer));

  return ParsedFrame{std::move(head), frame.first(body_len),
                     frame.subspan(body_len).first<kTagSize>(), header};
}

std::array<uint8_t, kNonceSize> FrameNonce(uint32_t counter) {
  // The counter is all that varies in the nonce, so one key must never seal two frames with the
  // same counter: GCM depends on nonces that do not repeat.
  std::array<uint8_t, kNonceSize> nonce{};
  nonce[8] = static_cast<uint8_t>(counter >> 24);
  nonce[9] = static_cast<uint8_t>(counter >> 16);
  nonce[10] = static_cast<uint8_t>(counter >> 8);
  nonce[11] = static_cast<uint8_t>(counter);
  return nonce;
}

Result<std::vector<uint8_t>> BuildSealed(const FrameCipher& cipher, const SealedHeader& head,
                                         std::span<const uint8_t> frame) {
  std::vector<uint8_t> out;
  // Room for the trailer is taken up front, so SealInPlace appends it without moving the body.
  out.reserve(frame.size() + SealedHeaderSize(head) + kTrailerOverhead);
  out.assign(frame.begin(), frame.end());
  ORVY_TRY(SealInPlace(cipher, head, out));
  return out;
}

Status SealInPlace(const FrameCipher& cipher, const SealedHeader& head, std::vector<uint8_t>& out) {
  size_t body_size = out.size();
  if (!RangesFit(head.ranges, body_size)) return Error("seal: ranges outside the frame");
  size_t header_size = SealedHeaderSize(head);
  // 240 + 15 = 255 is the largest trailer length that fits the single length byte.
  if (header_size > kMaxSealHeader) return Error("seal: header too long");

  // The trailer is laid out before sealing (room for the tag, header, length byte,
  // marker), so the header is authenticated where it lies.
  out.resize(body_size + kTagSize);
  AppendHeader(out, head);
  out.push_back(static_cast<uint8_t>(header_size + 15));
  out.insert(out.end(), std::begin(kSealMarker), std::end(kSealMarker));

  // The spans are taken after the last append, because growing out may move its buffer and leave
  // them dangling.
  std::span<uint8_t> all(out);
  std::span<uint8_t> body = all.first(body_size);
  auto nonce = FrameNonce(head.counter);
  auto op = cipher.BeginSeal(nonce);
  if (!op) return std::move(op).error();
  ORVY_TRY(AddAad(*op, all.subspan(body_size + kTagSize, header_size), body, head.ranges));
  ORVY_TRY(ForEachGap(body_size, head.ranges, [&](size_t off, size_t n) {
    return op->Crypt(body.subspan(off, n));
  }));
  return op->FinishSeal(all.subspan(body_size).first<kTagSize>());
}

Result<std::vector<uint8_t>> OpenSealed(const FrameCipher& cipher, const ParsedFrame& parsed) {
  std::vector<uint8_t> out(parsed.body.begin(), parsed.body.end());
  auto nonce = FrameNonce(parsed.head.counter);
  auto op = cipher.BeginOpen(nonce);
  if (!op) return std::move(op).error();
  ORVY_TRY(AddAad(*op, parsed.header, parsed.body, parsed.head.ranges));
  ORVY_TRY(ForEachGap(out.size(), parsed.head.ranges, [&](size_t off, size_t n) {
    return op->Crypt(std::span<uint8_t>(out).subspan(off, n));
  }));
  // The tag is checked only after everything is decrypted, so the plaintext in out is returned
  // only when this succeeds.
  ORVY_TRY(op->FinishOpen(parsed.tag));
  return out;
}

}  // namespace orvy::media
