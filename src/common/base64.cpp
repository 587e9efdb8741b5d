/*
 * Turns bytes into six-bit characters and back. One encoder and one decoder serve both alphabets;
 * the four public functions at the end choose the alphabet and the padding rule. Both work in
 * groups of three bytes to four characters and handle a shorter last group separately. Decoding
 * stops at the first problem and returns an error instead of the bytes gathered so far.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

#include "common/text.h"

namespace orvy {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(at(i)) << 16 | uint32_t(at(i + 1)) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // The bits a short group lacks are zero, so one byte gives two characters and two give three:
    // "A" (65) becomes sextets 16 and 16, "QQ", or "QQ==" when padded.
    uint32_t v = uint32_t(at(i)) << 16 | (rest == 2 ? uint32_t(at(i + 1)) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view in, std::string_view alphabet, bool pad) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) value[static_cast<uint8_t>(alphabet[k])] = int8_t(k);
  auto illegal = [](size_t at) { return Error(Sprintf("illegal base64 data at input byte %zu", at)); };

  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int8_t v = value[static_cast<uint8_t>(c)];
    if (v < 0) return illegal(i);
    acc = acc << 6 | uint32_t(v);
    if (++have == 4) {
      out.push_back(char(acc >> 16));
      out.push_back(char(acc >> 8));
      out.push_back(char(acc));
      acc = 0;
      have = 0;
    }
  }
  // A lone sextet has six bits, too few for a byte. At the end of the text the last byte is
  // reported: "QUJDR" fails at 4.
  if (have == 1) return illegal(i == in.size() ? i - 1 : i);
  if (i < in.size()) {  // padding
    if (!pad || have < 2) return illegal(i);
    // Padding must complete the group of four: two '=' after two sextets, one after three. Only
    // line breaks may stand among or after them.
    size_t want = 4 - have;
    size_t got = 0;
    for (; i < in.size(); ++i) {
      char c = in[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=' || got == want) return illegal(i);
      ++got;
    }
    if (got != want) return illegal(in.size());
  } else if (pad && have != 0) {
    return illegal(in.size());
  }
  // Two sextets hold 12 bits, of which the low 4 are dropped; three hold 18 and lose 2.
  if (have == 2) {
    out.push_back(char(acc >> 4));
  } else if (have == 3) {
    out.push_back(char(acc >> 10));
    out.push_back(char(acc >> 2));
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

}  // namespace orvy
