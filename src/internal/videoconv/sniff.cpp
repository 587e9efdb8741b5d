/*
 * Identifies a video container from its first bytes, without trusting a file name. Sniff reads 16
 * bytes and compares signatures; for an EBML file it calls EbmlDocType, which reads the header
 * again to tell WebM from other Matroska.
 */
#include "internal/videoconv/sniff.h"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

namespace orvy::videoconv {

namespace {

constexpr std::array<std::string_view, 8> kTopTypes = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid"};
constexpr unsigned char kEbmlMagic[4] = {0x1A, 0x45, 0xDF, 0xA3};
constexpr unsigned char kAsfGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint64_t kDocTypeId = 0x4282;

struct Number {
  uint64_t value;
  size_t length;
};

// An EBML variable-length number at `at`: its length is given by the first set bit of its
// first byte. `marker` keeps that bit (element IDs) or drops it (sizes).
std::optional<Number> EbmlNumber(std::string_view bytes, size_t at, bool marker) {
  if (at >= bytes.size()) return std::nullopt;
  auto first = static_cast<unsigned char>(bytes[at]);
  // No set bit would mean more than 8 bytes, which would not fit the 64-bit value.
  if (first == 0) return std::nullopt;
  size_t length = static_cast<size_t>(std::countl_zero(first)) + 1;
  if (length > bytes.size() - at) return std::nullopt;
  // The bytes 0x42 0x82 have length 2: with the marker they give 0x4282, without it 0x0282, or
  // 642.
  uint64_t value = marker ? first : first & (0xFFu >> length);
  for (size_t i = 1; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return Number{value, length};
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::mp4: return "mp4";
    case Kind::webm: return "webm";
    case Kind::ebml: return "matroska";
    case Kind::avi: return "avi";
    case Kind::asf: return "asf";
    case Kind::unknown: break;
  }
  return "unknown";
}

// Expects the caller to have matched the EBML signature. A header that is cut off, malformed or
// has no document type within the first 256 bytes gives "matroska".
Result<std::string> EbmlDocType(Reader& reader) {
  char buf[256];
  auto got = reader.ReadAt(buf, sizeof buf, 0);
  if (!got.ok()) return got.error();
  std::string_view bytes(buf, *got);
  // The header element's ID takes bytes 0 to 3; its size follows.
  auto size = EbmlNumber(bytes, 4, false);
  if (!size) return std::string("matroska");
  size_t at = 4 + size->length;
  // A declared size larger than what was read is cut to the bytes at hand. The subtraction cannot
  // wrap, as EbmlNumber only succeeds within them.
  uint64_t end = size->value > bytes.size() - at ? bytes.size() : at + size->value;
  while (at < end) {
    auto id = EbmlNumber(bytes, at, true);
    if (!id) break;
    auto len = EbmlNumber(bytes, at + id->length, false);
    if (!len) break;
    size_t data = at + id->length + len->length;
    // `data` is compared with `end` first, so that `end - data` cannot wrap. An element reaching
    // past the header stops the walk.
    if (data > end || len->value > end - data) break;
    if (id->value == kDocTypeId) {
      std::string_view doc = bytes.substr(data, len->value);
      while (!doc.empty() && doc.back() == '\0') doc.remove_suffix(1);
      return std::string(doc);
    }
    // An ID and a size take at least one byte each, so even an empty element moves forward and the
    // loop ends.
    at = data + len->value;
  }
  return std::string("matroska");
}

Result<Kind> Sniff(Reader& reader) {
  unsigned char b[16];
  auto got = reader.ReadAt(reinterpret_cast<char*>(b), sizeof b, 0);
  if (!got.ok()) return got.error();
  size_t n = *got;
  if (n >= 8) {
    // The type follows a four-byte box size, which is not checked.
    std::string_view type(reinterpret_cast<const char*>(b) + 4, 4);
    for (std::string_view t : kTopTypes) {
      if (type == t) return Kind::mp4;
    }
  }
  if (n >= 4 && std::memcmp(b, kEbmlMagic, 4) == 0) {
    auto doc = EbmlDocType(reader);
    if (!doc.ok()) return doc.error();
    // Anything but exactly "webm", an empty type included, counts as general EBML.
    return *doc == "webm" ? Kind::webm : Kind::ebml;
  }
  // Bytes 4 to 7 hold the RIFF size and are skipped.
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0) return Kind::avi;
  if (n >= 16 && std::memcmp(b, kAsfGuid, 16) == 0) return Kind::asf;
  return Kind::unknown;
}

}  // namespace orvy::videoconv
