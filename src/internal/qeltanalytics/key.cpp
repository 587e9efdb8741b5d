/*
 * Turns an app key's text into its parts and holds the rules for host texts. ParseKey works from
 * the outside in: prefix and environment word, characters, encoding, then the decoded body's
 * length, format, checksum, environment, public point and host, and the first failure gives the
 * reason word. That order matters, since fixed offsets in the body may be read only after its
 * length is proven. ValidHost and Scheme both take hosts apart through Split, so they agree on
 * ports and brackets.
 */
#include "internal/qeltanalytics/key.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "common/base64.h"
#include "internal/qeltanalytics/p256.h"

namespace orvy::qeltanalytics {

namespace {

// Ties the word in the key's text to the number in its body and to the longer name that EnvName
// returns.
struct EnvWord {
  std::string_view word;
  int env;
  std::string_view name;
};
constexpr std::array<EnvWord, 4> kEnvs{{
    {"prod", 1, "production"}, {"stage", 2, "staging"}, {"dev", 3, "development"}, {"preview", 4, "preview"}}};

// The sum of 1 format byte, 1 environment byte, 10 id bytes, the 65-byte point, 1 host length byte
// and 4 checksum bytes. The first four parts fill offsets 0 to 76, which puts the host length at
// 77.
constexpr size_t kFixedBody = 82;  // everything but the host text
constexpr size_t kHostLengthAt = 77;

bool IsURLBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Expects a character that IsURLBase64 accepted; whatever is left over at the end counts as '_'.
int URLBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '-' ? 62 : 63;
}

// Strict unpadded decoding: no dangling sextet, and the unused low bits of the last
// character are zero, so each body has one text form.
bool StrictlyDecodable(std::string_view body) {
  // Two leftover characters carry 12 bits for one byte, leaving 4 spare; three carry 18 bits for
  // two bytes, leaving 2. So "AQ" passes, as Q is 16 with its low four bits zero, while "AR" with
  // 17 is refused.
  size_t rest = body.size() % 4;
  if (rest == 1) return false;
  if (rest == 0) return true;
  int last = URLBase64Value(body.back());
  return rest == 2 ? (last & 0x0f) == 0 : (last & 0x03) == 0;
}

std::string Sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reinterpret_cast<uint8_t*>(digest.data()));
  return digest;
}

bool ValidPort(std::string_view port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow; the test for a leading
  // zero refuses "0" as well as "080".
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool ValidDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label also covers a leading, doubled or trailing dot: "a." leaves an empty last
    // label and is refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsIPv4(const std::string& text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& text) {
  in6_addr a;
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// Host and port split at the last colon the way a URL's authority splits: "[v6]:port",
// "name:port"; nothing to split when there is no port form (a bare IPv6 text has several
// colons and no brackets).
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool split = false;
};
HostPort Split(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':') {
      return {text.substr(1, close - 1), text.substr(close + 2), true};
    }
    return {text, {}, false};
  }
  size_t colon = text.find(':');
  // Exactly one colon marks a port: "a:80" splits into "a" and "80", while "::1" has a second
  // colon and stays whole.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    return {text.substr(0, colon), text.substr(colon + 1), true};
  }
  return {text, {}, false};
}

// The host part without port and brackets.
std::string_view BareHost(std::string_view text) {
  HostPort hp = Split(text);
  std::string_view host = hp.host;
  // "[::1]" has no port, so Split leaves its brackets on and they come off here.
  if (!hp.split && host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string_view EnvName(int env) {
  for (const auto& e : kEnvs) {
    if (e.env == env) return e.name;
  }
  return {};
}

bool ValidHost(std::string_view text) {
  if (text.size() > 255) return false;
  // Capitals are refused rather than lowered, the hex digits of an IPv6 address included.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  HostPort hp = Split(text);
  bool bracketed = hp.split && !text.empty() && text.front() == '[';
  std::string_view host = hp.host;
  if (hp.split) {
    if (!ValidPort(hp.port)) return false;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  std::string h(host);
  if (h.find('%') != std::string::npos) return false;  // no zone
  if (IsIPv6(h)) return bracketed;
  if (IsIPv4(h)) return !bracketed;
  return !bracketed && ValidDNSName(host);
}

std::string_view Scheme(std::string_view host) {
  std::string_view bare = BareHost(host);
  return bare == "localhost" || bare == "127.0.0.1" || bare == "::1" ? "http" : "https";
}

std::string Base32Lower(std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    // Old bits may shift out of the top of acc without harm, since at most the lowest 12 are still
    // waiting to be written.
    acc = acc << 8 | uint8_t(c);
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right. The byte 0x66 gives 01100, "m", then 110
  // becomes 11000, "y".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::string KeyId(std::string_view pub) { return Sha256(pub).substr(0, 8); }

Result<AppKey> ParseKey(std::string_view text) {
  const EnvWord* word = nullptr;
  if (text.substr(0, kKeyPrefix.size()) == kKeyPrefix) {
    std::string_view rest = text.substr(kKeyPrefix.size());
    for (const auto& e : kEnvs) {
      // The underscore must follow the word directly, so "qlt_production_" does not pass as
      // "prod". The size test keeps that index in range.
      if (rest.size() > e.word.size() && rest.substr(0, e.word.size()) == e.word && rest[e.word.size()] == '_') {
        word = &e;
      }
    }
  }
  if (!word) return Error("prefix");
  size_t head = kKeyPrefix.size() + word->word.size() + 1;
  std::string_view body_text = text.substr(head);
  for (char c : body_text) {
    if (!IsURLBase64(c)) return Error("characters");
  }
  if (!StrictlyDecodable(body_text)) return Error("encoding");
  Result<std::string> decoded = Base64URLDecode(body_text);
  if (!decoded) return Error("encoding");
  const std::string& body = *decoded;
  auto byte = [&](size_t i) { return uint8_t(body[i]); };

  // The size test comes first because offset 77 exists only in a long enough body. The host needs
  // at least one byte, and the count must match exactly: a 93-byte body must hold 11 there.
  if (body.size() <= kFixedBody || byte(kHostLengthAt) != body.size() - kFixedBody) return Error("length");
  if (byte(0) != 1) return Error("format");
  // The checksum covers the prefix and word as text plus the decoded body without its last four
  // bytes, so swapping "prod" for "dev" in a finished key fails here.
  std::string signed_part = std::string(text.substr(0, head)) + body.substr(0, body.size() - 4);
  if (Sha256(signed_part).compare(0, 4, body, body.size() - 4, 4) != 0) return Error("checksum");
  if (byte(1) < 1 || byte(1) > 4) return Error("environment");
  if (byte(1) != word->env) return Error("prefix_mismatch");
  std::string pub = body.substr(12, kP256PointSize);
  if (!P256Public(pub)) return Error("seal_key");
  std::string host = body.substr(kHostLengthAt + 1, byte(kHostLengthAt));
  if (!ValidHost(host)) return Error("host");

  AppKey key;
  key.env = byte(1);
  // Ten bytes are 80 bits, which make exactly 16 characters with none left over.
  key.id = Base32Lower(std::string_view(body).substr(2, 10));
  key.host = std::move(host);
  // The key id has to be computed before pub is moved away on the next line.
  key.skid = KeyId(pub);
  key.pub = std::move(pub);
  return key;
}

}  // namespace orvy::qeltanalytics
