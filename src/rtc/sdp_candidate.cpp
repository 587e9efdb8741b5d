/*
 * Turns one line of ICE candidate text into its fields and writes the fields back as a line. Parse
 * strips what may stand in front, splits the rest at spaces and checks the first eight fields by
 * position, then takes the optional related address and port, then name and value pairs. The first
 * bad field ends it with an error, so a half-filled candidate never gets out. ToString writes the
 * same order back.
 */
#include "rtc/sdp_candidate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace orvy::rtc {
namespace {

constexpr size_t kMaxCandidateLength = 1024;
constexpr size_t kMaxExtensions = 16;

bool IsIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsCandidateTokenChar(char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != '(' && c != ')' && c != ',' && c != '/' && c != ':' &&
         c != ';' && c != '<' && c != '=' && c != '>' && c != '?' && c != '@' && c != '[' && c != '\\' &&
         c != ']' && c != '{' && c != '}';
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  // Ten digits are enough for 4294967295, the largest 32-bit value. A number too big for T fails
  // in from_chars: "70000" is refused for a 16-bit port.
  if (s.empty() || s.size() > 10) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Stopping short of the end also fails, so "80x" is not read as 80.
  return ec == std::errc() && p == s.data() + s.size();
}

// A run of spaces counts as one separator, so no field is ever empty. The views point into `s` and
// must not outlive its text.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An address as SDP may write it: a numeric IPv4 or IPv6 address, or a host name.
bool ValidAddress(std::string_view a) {
  if (a.empty() || a.size() > 253) return false;
  // inet_pton needs a terminated string, which a view does not promise. Only its verdict is used;
  // the bytes in `buf` are dropped.
  std::string s(a);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return true;
  // A host name has a letter somewhere; all digits and dots is a broken IPv4 address.
  bool letter = false;
  for (char c : a) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    letter |= alpha;
    if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return letter && a.front() != '.' && a.front() != '-';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

Error BadCandidate(std::string_view what) { return Error("ice candidate: " + std::string(what)); }

}  // namespace

Result<IceCandidate> IceCandidate::Parse(std::string_view text) {
  // The order matters: "candidate:" is at the front of "a=candidate:1 1 udp ..." only once "a=" is
  // gone.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // The bound is on the fields, not on the name in front: what parses also parses again
  // once written with "candidate:", and its fields are never longer than they came.
  if (text.size() > kMaxCandidateLength) return BadCandidate("too long");
  auto f = Fields(text);
  if (f.size() < 8) return BadCandidate("too few fields");
  IceCandidate c;
  if (f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), IsIceChar)) return BadCandidate("bad foundation");
  c.foundation = f[0];
  // The type alone would let 300 through, hence the range check after the parse.
  if (!ParseNumber(f[1], c.component) || c.component < 1 || c.component > 256) return BadCandidate("bad component");
  if (!std::all_of(f[2].begin(), f[2].end(), IsCandidateTokenChar)) return BadCandidate("bad transport");
  // Folded so that "UDP" and "udp" compare equal; the other fields keep their case.
  c.transport = Lower(f[2]);
  if (!ParseNumber(f[3], c.priority)) return BadCandidate("bad priority");
  if (!ValidAddress(f[4])) return BadCandidate("bad address");
  c.address = f[4];
  if (!ParseNumber(f[5], c.port)) return BadCandidate("bad port");
  if (f[6] != "typ") return BadCandidate("no candidate type");
  if (!std::all_of(f[7].begin(), f[7].end(), IsCandidateTokenChar)) return BadCandidate("bad candidate type");
  c.type = f[7];

  size_t i = 8;
  // A last "raddr" with nothing after it is not taken here and fails the pair check below. The
  // order is fixed too: a "raddr" that follows "rport" is kept as a plain extension.
  if (i + 1 < f.size() && f[i] == "raddr") {
    if (!ValidAddress(f[i + 1])) return BadCandidate("bad related address");
    c.related_address = f[i + 1];
    i += 2;
  }
  if (i + 1 < f.size() && f[i] == "rport") {
    uint16_t port = 0;
    if (!ParseNumber(f[i + 1], port)) return BadCandidate("bad related port");
    c.related_port = port;
    i += 2;
  }
  // With ten fields and neither optional part, `i` is 8 and the two left make one extension; an
  // eleventh field would have no partner.
  if ((f.size() - i) % 2) return BadCandidate("extension without a value");
  if ((f.size() - i) / 2 > kMaxExtensions) return BadCandidate("too many extensions");
  for (; i < f.size(); i += 2) {
    if (!std::all_of(f[i].begin(), f[i].end(), IsCandidateTokenChar)) return BadCandidate("bad extension name");
    // Values may hold any visible ASCII character, wider than the token set for names: a ufrag may
    // contain '/', which a token may not.
    if (!std::all_of(f[i + 1].begin(), f[i + 1].end(), [](char ch) { return ch > 0x20 && ch < 0x7f; })) {
      return BadCandidate("bad extension value");
    }
    c.extensions.emplace_back(f[i], f[i + 1]);
  }
  return c;
}

std::string IceCandidate::ToString() const {
  std::string s = Sprintf("candidate:%s %u %s %u %s %u typ %s", foundation.c_str(), unsigned(component),
                          transport.c_str(), unsigned(priority), address.c_str(), unsigned(port), type.c_str());
  if (!related_address.empty()) s += " raddr " + related_address;
  // Tests presence, not value, so a related port of 0 is written out again.
  if (related_port) s += Sprintf(" rport %u", unsigned(*related_port));
  for (const auto& [name, value] : extensions) s += " " + name + " " + value;
  return s;
}

}  // namespace orvy::rtc
