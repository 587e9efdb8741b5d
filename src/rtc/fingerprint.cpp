/*
 * Converts certificate fingerprints between their SDP text and a lower-case algorithm name with
 * raw digest bytes. Fingerprint::Parse checks the name and leaves the hex pairs to
 * ParseFingerprint; ToString goes the other way through FormatFingerprint. The name is checked for
 * form only, and the digest's length is not compared with it.
 */
#include "rtc/fingerprint.h"

#include <algorithm>

#include "common/text.h"

namespace orvy::rtc {
namespace {

// RFC 8866 token-char, which the hash function's name is made of.
bool IsTokenChar(char c) {
  // Makes the range tests independent of whether char is signed; bytes above 0x7e are refused.
  unsigned char u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2a || u == 0x2b || u == 0x2d || u == 0x2e ||
         (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5a) || (u >= 0x5e && u <= 0x7e);
}

}  // namespace

Result<Fingerprint> Fingerprint::Parse(std::string_view text) {
  size_t space = text.find(' ');
  // Without a space, substr takes the whole text, so "sha-256" alone passes the name check and is
  // refused below for its missing digest.
  std::string_view alg = text.substr(0, space);
  if (alg.empty() || alg.size() > 16 || !std::all_of(alg.begin(), alg.end(), IsTokenChar)) {
    return Error("sdp: bad fingerprint algorithm");
  }
  if (space == std::string_view::npos) return Error("sdp: bad fingerprint");
  auto digest = ParseFingerprint(text.substr(space + 1));
  if (!digest.ok()) return Error("sdp: bad fingerprint");
  Fingerprint f;
  // Changes ASCII letters only, whatever the locale: "SHA-256" becomes "sha-256", so equal names
  // compare equal.
  for (char c : alg) f.algorithm += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  f.value = std::move(*digest);
  return f;
}

std::string Fingerprint::ToString() const { return algorithm + " " + FormatFingerprint(value); }

std::string FormatFingerprint(std::span<const uint8_t> digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  // The colon goes before each byte but the first, so n bytes give 3n - 1 characters: 32 bytes
  // make 95.
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Result<std::vector<uint8_t>> ParseFingerprint(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  // "XX" then ":XX" repeated; the longest digest SDP uses is sha-512's 64 bytes.
  if (text.size() < 2 || (text.size() + 1) % 3 != 0 || text.size() > 64 * 3 - 1) {
    return Error("bad fingerprint " + Quote(text));
  }
  // The length check guarantees that i + 1 is in range. Only the last pair has no character after
  // it, hence the bound on i + 2.
  for (size_t i = 0; i < text.size(); i += 3) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ':')) {
      return Error("bad fingerprint " + Quote(text));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace orvy::rtc
