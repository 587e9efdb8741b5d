// The sealed-frame layout: the body (clear ranges in place, every other byte encrypted),
// the 12-byte tag, the header of LEB128 numbers (counter, epoch, sender, number of
// ranges, then offset and length of each range), one byte holding the header length
// + 15, and the marker F0 7A. Parsing treats every frame as hostile.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "media/sealing/frame_cipher.h"
#include "media/sealing/h264_clear.h"

namespace orvy::media {

inline constexpr uint8_t kSealMarker[2] = {0xF0, 0x7A};
inline constexpr size_t kMaxSealHeader = 240;
// Tag, length byte and marker around the header.
inline constexpr size_t kTrailerOverhead = kTagSize + 1 + 2;

// Error texts of frames that do not open.
inline constexpr std::string_view kNotSealed = "frame not sealed";
inline constexpr std::string_view kBadTrailer = "bad trailer";
inline constexpr std::string_view kBadRanges = "bad ranges";

// Whether the bytes end with the marker (and are at least 3 bytes long).
bool Sealed(std::span<const uint8_t> frame);

struct SealedHeader {
  uint32_t counter = 0;
  uint64_t epoch = 0;
  uint32_t sender = 0;
  std::vector<FrameRange> ranges;
};

// A frame split into its parts; the spans point into the frame.
struct ParsedFrame {
  SealedHeader head;
  std::span<const uint8_t> body;
  std::span<const uint8_t, kTagSize> tag;
  std::span<const uint8_t> header;
};

// The header bytes of a frame, and their number.
std::vector<uint8_t> EncodeHeader(const SealedHeader& head);
size_t SealedHeaderSize(const SealedHeader& head);

// Checks the trailer and the ranges; fails with "frame not sealed", "bad trailer" or
// "bad ranges".
Result<ParsedFrame> ParseSealed(std::span<const uint8_t> frame);

// Eight zero bytes and the counter, big-endian.
std::array<uint8_t, kNonceSize> FrameNonce(uint32_t counter);

// Seals a frame whose clear ranges (ascending, inside the frame) are given in head; fails
// when the header would be longer than 240 bytes or the cipher fails.
Result<std::vector<uint8_t>> BuildSealed(const FrameCipher& cipher, const SealedHeader& head,
                                         std::span<const uint8_t> frame);

// BuildSealed on a frame that out already holds: seals it where it lies and appends the
// trailer. On failure out holds no usable frame.
Status SealInPlace(const FrameCipher& cipher, const SealedHeader& head, std::vector<uint8_t>& out);

// The body of a parsed frame with its secret bytes decrypted; the cipher's error when the
// tag does not match.
Result<std::vector<uint8_t>> OpenSealed(const FrameCipher& cipher, const ParsedFrame& parsed);

}  // namespace orvy::media
