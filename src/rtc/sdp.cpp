/*
 * Parses SDP text into a SessionDescription and writes one back as text. Parse walks the lines
 * once, and a pointer to the current media section decides whether a line belongs to the session
 * or to that section. Attributes are first offered to the shared ICE and DTLS parser, then to the
 * handler of their level. Codec lines wait in CodecLines until the section ends, when
 * FinishSection joins them with the formats of the m= line. ToString writes the fields in its own
 * fixed order, not the order in which they were read.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "common/text.h"

namespace orvy::rtc {
namespace {

// Gives the errors raised here their common "sdp: " prefix.
Error Bad(std::string_view what) { return Error("sdp: " + std::string(what)); }

// Per-section caps: far above what any offer carries, low enough that the linear
// look-ups stay cheap on hostile input.
constexpr size_t kMaxSsrcs = 64;
constexpr size_t kMaxSsrcGroups = 64;
// Counts the SSRCs of a group, not the semantics word before them.
constexpr size_t kMaxGroupMembers = 16;
constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxGroups = 16;

// RFC 8866 token-char.
bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Leaves out the space and the separators '/', ':' and ',', so a checked name cannot contain the
  // characters that delimit SDP fields.
  return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2a || u == 0x2b || u == 0x2d || u == 0x2e ||
         (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5a) || (u >= 0x5e && u <= 0x7e);
}
// Wider than a token, as it allows ':' and '/', but still without spaces, since values are split
// at them.
bool IsVisible(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}
bool IsToken(std::string_view s, size_t max = 256) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), IsTokenChar);
}
// Answers true for an empty string; the callers check the length first.
bool IsIceChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

template <class T>
bool Number(std::string_view s, T& out) {
  // Twenty characters hold the largest 64-bit value. Leading zeros count towards the limit and are
  // otherwise accepted.
  if (s.empty() || s.size() > 20) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end pointer must reach the end of the text, or "96x" would pass as 96. A value too large
  // for T fails through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

// Empty pieces are dropped, so repeated separators act as one and an empty input gives an empty
// list. The views point into `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "name rest": the first word and what follows the first space.
std::pair<std::string_view, std::string_view> Head(std::string_view s) {
  size_t sp = s.find(' ');
  // A single word gives an empty rest, so callers see a missing value as empty and reject it where
  // it matters.
  if (sp == std::string_view::npos) return {s, {}};
  std::string_view rest = s.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return {s.substr(0, sp), rest};
}

std::optional<Direction> ParseDirection(std::string_view s) {
  if (s == "sendrecv") return Direction::sendrecv;
  if (s == "sendonly") return Direction::sendonly;
  if (s == "recvonly") return Direction::recvonly;
  if (s == "inactive") return Direction::inactive;
  return std::nullopt;
}

Result<SetupRole> ParseSetup(std::string_view s) {
  if (s == "actpass") return SetupRole::actpass;
  if (s == "active") return SetupRole::active;
  if (s == "passive") return SetupRole::passive;
  if (s == "holdconn") return SetupRole::holdconn;
  return Bad("unknown setup role");
}

Status CheckUfrag(std::string_view s) {
  // The length limits are those of the ICE grammar: 4 to 256 characters here, 22 to 256 for the
  // password.
  if (s.size() < 4 || s.size() > 256 || !IsIceChars(s)) return Bad("bad ice-ufrag");
  return Ok();
}
Status CheckPwd(std::string_view s) {
  if (s.size() < 22 || s.size() > 256 || !IsIceChars(s)) return Bad("bad ice-pwd");
  return Ok();
}

// Codec lines of one section, gathered until the section ends (their order varies).
struct CodecLines {
  // Keyed by payload type because rtpmap, fmtp and rtcp-fb lines may come in any order within a
  // section.
  std::map<uint8_t, SdpCodec> rtpmap;
  std::map<uint8_t, std::string> fmtp;
  std::map<int, std::vector<RtcpFeedback>> feedback;  // -1: the "*" lines
};

Result<uint8_t> PayloadType(std::string_view s) {
  // Parsed into a wider type and then limited to 127, the largest value of RTP's seven-bit field.
  unsigned pt = 0;
  if (!Number(s, pt) || pt > 127) return Bad("bad payload type");
  return uint8_t(pt);
}

// Static payload types an offer may list without an rtpmap (RFC 3551).
std::optional<SdpCodec> StaticCodec(uint8_t pt) {
  switch (pt) {
    case 0: return SdpCodec{0, "PCMU", 8000, 0, "", {}};
    case 8: return SdpCodec{8, "PCMA", 8000, 0, "", {}};
    // G722 has an RTP clock of 8000 although it samples at 16 kHz, a peculiarity fixed by RFC
    // 3551.
    case 9: return SdpCodec{9, "G722", 8000, 0, "", {}};
    default: return std::nullopt;
  }
}

// Matches protocols such as "UDP/TLS/RTP/SAVPF" but not "UDP/DTLS/SCTP". The result decides
// whether formats are read as payload types.
bool IsRtp(const MediaSection& m) { return m.protocol.find("RTP/") != std::string::npos; }

Status ParseMediaLine(std::string_view value, MediaSection& m) {
  auto f = Split(value, ' ');
  // Kind, port and protocol are required; the format list may be empty.
  if (f.size() < 3) return Bad("bad m= line");
  if (!IsToken(f[0], 32)) return Bad("bad media kind");
  m.kind = f[0];
  // Drops an optional port count: "9/2" is read as port 9. Without a slash, find returns npos and
  // the whole field is kept.
  std::string_view port = f[1].substr(0, f[1].find('/'));
  if (!Number(port, m.port)) return Bad("bad media port");
  if (f[2].size() > 64 || !std::all_of(f[2].begin(), f[2].end(), [](char c) { return IsTokenChar(c) || c == '/'; })) {
    return Bad("bad media protocol");
  }
  m.protocol = f[2];
  // RTP formats are payload type numbers and mean their value ("0102" is 102): compared
  // as text, a number listed twice would pass here and reach the answer twice.
  bool rtp = IsRtp(m);
  // Holds the numeric values seen so far; for RTP its verdict replaces the text comparison made in
  // the loop.
  std::set<uint8_t> payload_types;
  for (size_t i = 3; i < f.size(); ++i) {
    if (!IsToken(f[i], 64)) return Bad("bad media format");
    bool again = std::find(m.formats.begin(), m.formats.end(), f[i]) != m.formats.end();
    if (rtp) {
      auto pt = PayloadType(f[i]);
      if (!pt) return pt.error();
      again = !payload_types.insert(*pt).second;
    }
    if (again) return Bad("format listed twice");
    m.formats.emplace_back(f[i]);
  }
  return Ok();
}

// Reads a value like "111 opus/48000/2". The channel part may be missing, as in "96 VP8/90000",
// and then the field keeps its default.
Status ParseRtpmap(std::string_view value, CodecLines& lines) {
  auto [pt_text, rest] = Head(value);
  auto pt = PayloadType(pt_text);
  if (!pt) return pt.error();
  auto parts = Split(rest, '/');
  if (parts.size() < 2 || parts.size() > 3 || !IsToken(parts[0], 64)) return Bad("bad rtpmap");
  SdpCodec c;
  c.payload_type = *pt;
  c.name = parts[0];
  if (!Number(parts[1], c.clock_rate) || c.clock_rate == 0) return Bad("bad rtpmap clock rate");
  if (parts.size() == 3 && (!Number(parts[2], c.channels) || c.channels == 0 || c.channels > 255)) {
    return Bad("bad rtpmap channels");
  }
  // A second mapping of the same number is an error, because picking either one could make the two
  // peers decode differently.
  if (!lines.rtpmap.emplace(*pt, std::move(c)).second) return Bad("payload type mapped twice");
  return Ok();
}

Status ParseRtcpFb(std::string_view value, CodecLines& lines) {
  auto [pt_text, rest] = Head(value);
  auto [type, param] = Head(rest);
  if (!IsToken(type, 64)) return Bad("bad rtcp-fb");
  // Real payload types are 0 to 127, so -1 is free to stand for the "*" lines that apply to the
  // whole section.
  int key = -1;
  if (pt_text != "*") {
    auto pt = PayloadType(pt_text);
    if (!pt) return pt.error();
    key = *pt;
  }
  auto& list = lines.feedback[key];
  // From "96 nack pli" this takes type "nack" and parameter "pli". Exact repeats are dropped,
  // while "nack" alone counts as a different entry.
  RtcpFeedback fb{std::string(type), std::string(param)};
  if (std::find(list.begin(), list.end(), fb) == list.end()) list.push_back(std::move(fb));
  return Ok();
}

// Reads "id[/direction] uri [attributes]"; for "3/sendonly urn:x" the id is 3 and the direction
// "sendonly".
Status ParseExtmap(std::string_view value, MediaSection& m) {
  auto [id_text, rest] = Head(value);
  auto [uri, attrs] = Head(rest);
  SdpExtmap e;
  std::string_view id = id_text;
  if (size_t slash = id.find('/'); slash != std::string_view::npos) {
    e.direction = id.substr(slash + 1);
    if (!ParseDirection(e.direction)) return Bad("bad extmap direction");
    id = id.substr(0, slash);
  }
  // 255 is the highest id of the two-byte extension form. Together with the check for repeats this
  // also limits a section to 255 extmaps.
  if (!Number(id, e.id) || e.id < 1 || e.id > 255) return Bad("bad extmap id");
  if (!IsVisible(uri, 256)) return Bad("bad extmap uri");
  for (const auto& x : m.extmaps) {
    if (x.id == e.id) return Bad("extmap id used twice");
  }
  e.uri = uri;
  e.attributes = attrs;
  m.extmaps.push_back(std::move(e));
  return Ok();
}

Status ParseSsrc(std::string_view value, MediaSection& m) {
  auto [ssrc_text, rest] = Head(value);
  uint32_t ssrc = 0;
  if (!Number(ssrc_text, ssrc)) return Bad("bad ssrc");
  // The attributes of one SSRC come on several lines and are merged into one entry: "7 cname:a"
  // and "7 msid:s t" fill the same SdpSsrc.
  auto it = std::find_if(m.ssrcs.begin(), m.ssrcs.end(), [&](const SdpSsrc& s) { return s.ssrc == ssrc; });
  if (it == m.ssrcs.end()) {
    // The cap applies to new SSRCs, so further lines about a known one still pass when the list is
    // full.
    if (m.ssrcs.size() >= kMaxSsrcs) return Bad("too many ssrcs");
    m.ssrcs.push_back({ssrc, "", "", ""});
    // Taken again because push_back may have moved the storage and invalidated the iterator.
    it = m.ssrcs.end() - 1;
  }
  // Other attribute names are ignored, but the SSRC itself has been recorded by now and remains in
  // the list.
  size_t colon = rest.find(':');
  std::string_view name = rest.substr(0, colon);
  std::string_view v = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  if (name == "cname") {
    it->cname = v;
  } else if (name == "msid") {
    auto [stream, track] = Head(v);
    if (!IsVisible(stream, 256) || (!track.empty() && !IsVisible(track, 256))) return Bad("bad ssrc msid");
    it->msid_stream = stream;
    it->msid_track = track;
  }
  return Ok();
}

Status ParseSsrcGroup(std::string_view value, MediaSection& m) {
  auto f = Split(value, ' ');
  // The extra one is the semantics word, so a group may name up to 16 SSRCs. They need not match
  // any a=ssrc line.
  if (f.empty() || !IsToken(f[0], 32) || f.size() > kMaxGroupMembers + 1) return Bad("bad ssrc-group");
  if (m.ssrc_groups.size() >= kMaxSsrcGroups) return Bad("too many ssrc groups");
  SdpSsrcGroup g;
  g.semantics = f[0];
  for (size_t i = 1; i < f.size(); ++i) {
    uint32_t s = 0;
    if (!Number(f[i], s)) return Bad("bad ssrc-group member");
    g.ssrcs.push_back(s);
  }
  m.ssrc_groups.push_back(std::move(g));
  return Ok();
}

// Attributes that may sit at session level or in a section (ICE and DTLS).
struct Transport {
  // Points at the fields of either the session or one section, so a single parser serves both
  // levels. The pointers are used during the call and not kept.
  std::string* ufrag;
  std::string* pwd;
  std::vector<std::string>* options;
  std::optional<Fingerprint>* fingerprint;
  std::optional<SetupRole>* setup;
  bool* allow_mixed;
};

// Answers whether the attribute was one of them.
Result<bool> ParseTransportAttribute(std::string_view name, std::string_view value, Transport t) {
  if (name == "ice-ufrag") {
    ORVY_TRY(CheckUfrag(value));
    *t.ufrag = value;
  } else if (name == "ice-pwd") {
    ORVY_TRY(CheckPwd(value));
    *t.pwd = value;
  } else if (name == "ice-options") {
    // A later ice-options line replaces the earlier one instead of adding to it.
    t.options->clear();
    for (auto o : Split(value, ' ')) {
      if (!IsToken(o, 64)) return Bad("bad ice-options");
      t.options->emplace_back(o);
    }
  } else if (name == "fingerprint") {
    auto f = Fingerprint::Parse(value);
    if (!f) return f.error();
    *t.fingerprint = std::move(*f);
  } else if (name == "setup") {
    auto r = ParseSetup(value);
    if (!r) return r.error();
    *t.setup = *r;
  } else if (name == "extmap-allow-mixed") {
    *t.allow_mixed = true;
  } else {
    // False means the name belongs to someone else, and the caller goes on to its own attributes.
    // A bad value of a known attribute is an error, not false.
    return false;
  }
  return true;
}

// Builds m.codecs in the order of the m= line, one per format. Lines about a payload type the m=
// line does not list are dropped here.
Status FinishSection(MediaSection& m, CodecLines& lines) {
  if (IsRtp(m)) {
    for (const auto& fmt : m.formats) {
      // Dereferenced without a check because ParseMediaLine has already accepted each format of an
      // RTP section as a payload type.
      uint8_t pt = *PayloadType(fmt);
      SdpCodec c;
      // An explicit rtpmap wins over the static table, so an offer can redefine number 0, 8 or 9.
      if (auto it = lines.rtpmap.find(pt); it != lines.rtpmap.end()) {
        c = it->second;
      } else if (auto s = StaticCodec(pt)) {
        c = *s;
      } else {
        c.payload_type = pt;  // unknown: no name, matches nothing
      }
      if (auto it = lines.fmtp.find(pt); it != lines.fmtp.end()) c.fmtp = it->second;
      // The payload type's own feedback goes first, then the "*" lines. An entry present in both
      // is listed once.
      for (int key : {int(pt), -1}) {
        if (auto it = lines.feedback.find(key); it != lines.feedback.end()) {
          for (const auto& fb : it->second) {
            if (std::find(c.feedback.begin(), c.feedback.end(), fb) == c.feedback.end()) c.feedback.push_back(fb);
          }
        }
      }
      m.codecs.push_back(std::move(c));
    }
  }
  // Emptied for the next section, where the same payload type number may mean another codec.
  lines = CodecLines();
  return Ok();
}

Status ParseMediaAttribute(std::string_view name, std::string_view value, bool has_value, MediaSection& m,
                           CodecLines& lines) {
  auto transport = ParseTransportAttribute(
      name, value, {&m.ice_ufrag, &m.ice_pwd, &m.ice_options, &m.fingerprint, &m.setup, &m.extmap_allow_mixed});
  if (!transport) return transport.error();
  if (*transport) return Ok();
  // Directions are attributes without a value, as in "a=sendonly", so the name itself is parsed.
  if (auto d = ParseDirection(name)) {
    m.direction = *d;
  } else if (name == "mid") {
    if (!IsToken(value, 32)) return Bad("bad mid");
    m.mid = value;
  } else if (name == "rtpmap") {
    return ParseRtpmap(value, lines);
  } else if (name == "fmtp") {
    auto [pt_text, params] = Head(value);
    auto pt = PayloadType(pt_text);
    if (!pt) return pt.error();
    // A repeated fmtp line overwrites the earlier one, unlike rtpmap, where a repeat is an error.
    lines.fmtp[*pt] = params;
  } else if (name == "rtcp-fb") {
    return ParseRtcpFb(value, lines);
  } else if (name == "extmap") {
    return ParseExtmap(value, m);
  } else if (name == "ssrc") {
    return ParseSsrc(value, m);
  } else if (name == "ssrc-group") {
    return ParseSsrcGroup(value, m);
  } else if (name == "msid") {
    auto [stream, track] = Head(value);
    // Stream ids are the service's own ("<user>:screen"), wider than tokens.
    if (!IsVisible(stream, 256) || (!track.empty() && !IsVisible(track, 256))) return Bad("bad msid");
    m.msid_stream = stream;
    m.msid_track = track;
  } else if (name == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m.rtcp_rsize = true;
  } else if (name == "candidate") {
    if (m.candidates.size() >= kMaxCandidates) return Bad("too many candidates");
    auto c = IceCandidate::Parse(value);
    if (!c) return Wrap("sdp", c.error());
    m.candidates.push_back(std::move(*c));
  } else if (name == "end-of-candidates") {
    m.end_of_candidates = true;
  } else {
    // Unknown attributes are kept for writing back. An absent value is nullopt and differs from an
    // empty one: "a=x" and "a=x:" come out as they went in.
    m.other.push_back({std::string(name), has_value ? std::optional<std::string>(value) : std::nullopt});
  }
  return Ok();
}

// Session-level values stay in the SessionDescription; nothing here copies them into the sections,
// so code that needs an inherited value has to look in both places.
Status ParseSessionAttribute(std::string_view name, std::string_view value, bool has_value,
                             SessionDescription& d) {
  auto transport = ParseTransportAttribute(
      name, value, {&d.ice_ufrag, &d.ice_pwd, &d.ice_options, &d.fingerprint, &d.setup, &d.extmap_allow_mixed});
  if (!transport) return transport.error();
  if (*transport) return Ok();
  if (name == "group") {
    std::vector<std::string> g;
    for (auto part : Split(value, ' ')) {
      if (!IsToken(part, 32)) return Bad("bad group");
      g.emplace_back(part);
    }
    // The first word is the semantics and the rest are mids, so a group naming all sections has
    // kMaxMediaSections + 1 words.
    if (g.empty() || g.size() > kMaxMediaSections + 1) return Bad("bad group");
    if (d.groups.size() >= kMaxGroups) return Bad("too many groups");
    d.groups.push_back(std::move(g));
  } else if (name == "ice-lite") {
    d.ice_lite = true;
  } else if (name == "msid-semantic") {
    d.msid_semantic = value;
  } else {
    d.other.push_back({std::string(name), has_value ? std::optional<std::string>(value) : std::nullopt});
  }
  return Ok();
}

void Line(std::string& out, std::string_view text) {
  out += text;
  out += "\r\n";
}

// An empty value writes a bare flag such as "a=rtcp-mux", without a colon.
void Attr(std::string& out, std::string_view name, std::string_view value = {}) {
  out += "a=";
  out += name;
  if (!value.empty()) {
    out += ':';
    out += value;
  }
  out += "\r\n";
}

void WriteTransport(std::string& out, const std::string& ufrag, const std::string& pwd,
                    const std::vector<std::string>& options, const std::optional<Fingerprint>& fp,
                    const std::optional<SetupRole>& setup) {
  // Empty or unset fields are left out, so a section that carries no transport values of its own
  // writes none.
  if (!ufrag.empty()) Attr(out, "ice-ufrag", ufrag);
  if (!pwd.empty()) Attr(out, "ice-pwd", pwd);
  if (!options.empty()) {
    std::string o;
    for (const auto& x : options) o += (o.empty() ? "" : " ") + x;
    Attr(out, "ice-options", o);
  }
  if (fp) Attr(out, "fingerprint", fp->ToString());
  if (setup) Attr(out, "setup", SetupRoleName(*setup));
}

// Does not use Attr, which would lose the colon of an attribute whose value is present but empty.
void WriteOther(std::string& out, const std::vector<SdpAttribute>& other) {
  for (const auto& a : other) {
    out += "a=" + a.name;
    if (a.value) out += ":" + *a.value;
    out += "\r\n";
  }
}

}  // namespace

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::sendrecv: return "sendrecv";
    case Direction::sendonly: return "sendonly";
    case Direction::recvonly: return "recvonly";
    case Direction::inactive: return "inactive";
  }
  // Reached only for a value outside the enumerators; it keeps the function returning a valid
  // name.
  return "inactive";
}

std::string_view SetupRoleName(SetupRole r) {
  switch (r) {
    case SetupRole::actpass: return "actpass";
    case SetupRole::active: return "active";
    case SetupRole::passive: return "passive";
    case SetupRole::holdconn: return "holdconn";
  }
  return "actpass";
}

std::optional<MediaKind> MediaSection::media_kind() const {
  // A data channel section, or one with a kind other than audio and video, has no media kind.
  if (!IsRtp(*this)) return std::nullopt;
  if (kind == "audio") return MediaKind::audio;
  if (kind == "video") return MediaKind::video;
  return std::nullopt;
}

// The pointer refers into `codecs` and is invalid once that vector changes.
const SdpCodec* MediaSection::FindCodec(uint8_t payload_type) const {
  for (const auto& c : codecs) {
    if (c.payload_type == payload_type) return &c;
  }
  return nullptr;
}

// Lists the SSRCs that carry media themselves. With SSRCs 1, 2 and 3, "FID 1 2" and "FEC-FR 1 3",
// the result is just 1, since 2 repeats and 3 protects it.
std::vector<uint32_t> MediaSection::PrimarySsrcs() const {
  std::vector<uint32_t> out;
  for (const auto& s : ssrcs) {
    bool repair = std::any_of(ssrc_groups.begin(), ssrc_groups.end(), [&](const SdpSsrcGroup& g) {
      return (g.semantics == "FID" || g.semantics == "FEC-FR") && g.ssrcs.size() >= 2 &&
             std::find(g.ssrcs.begin() + 1, g.ssrcs.end(), s.ssrc) != g.ssrcs.end();
    });
    if (!repair) out.push_back(s.ssrc);
  }
  return out;
}

// Wants a group of exactly two, the media SSRC and then its retransmission SSRC: for "FID 1 2",
// asking for 1 gives 2 and asking for 2 gives nothing.
std::optional<uint32_t> MediaSection::RtxSsrcFor(uint32_t ssrc) const {
  for (const auto& g : ssrc_groups) {
    if (g.semantics == "FID" && g.ssrcs.size() == 2 && g.ssrcs[0] == ssrc) return g.ssrcs[1];
  }
  return std::nullopt;
}

const std::vector<std::string>* SessionDescription::BundleGroup() const {
  for (const auto& g : groups) {
    // The first word of a group is its semantics; the mids follow from index 1.
    if (!g.empty() && g[0] == "BUNDLE") return &g;
  }
  return nullptr;
}

Result<SessionDescription> SessionDescription::Parse(std::string_view text) {
  if (text.size() > kMaxSdpSize) return Bad("description too large");
  SessionDescription d;
  // Clears any default so that a missing o= line can be detected at the end.
  d.origin.clear();
  MediaSection* m = nullptr;
  CodecLines lines;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Lines may end in LF or CRLF, and the last one may have no line ending at all.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > kMaxSdpLine) return Bad("line too long");
    // Where char is signed, bytes from 0x80 up are negative; the c >= 0 test lets them through, so
    // UTF-8 text in a line is accepted.
    if (std::any_of(line.begin(), line.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; })) {
      return Bad("control character in line");
    }
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return Bad("malformed line " + Quote(line.substr(0, 40)));
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    // The first line that is not empty must be exactly "v=0"; the flag also tells an empty
    // description apart after the loop.
    if (first) {
      if (type != 'v' || value != "0") return Bad("description does not begin with v=0");
      first = false;
      continue;
    }
    switch (type) {
      case 'o':
        // An origin has six fields: user name, session id, session version, network type, address
        // type and address. It must come before the first m= line.
        if (m || Split(value, ' ').size() != 6) return Bad("bad origin");
        d.origin = value;
        break;
      case 's':
        if (!m) d.session_name = value.empty() ? "-" : value;
        break;
      case 'c':
        (m ? m->connection : d.connection) = value;
        break;
      case 'b':
        // Bandwidth lines are kept for sections; at session level they are dropped.
        if (m) m->bandwidths.emplace_back(value);
        break;
      case 'm': {
        // Must run before emplace_back, which may move the sections and leave `m` dangling; the
        // codec lines gathered so far belong to the section that ends here.
        if (m) ORVY_TRY(FinishSection(*m, lines));
        if (d.media.size() >= kMaxMediaSections) return Bad("too many media sections");
        d.media.emplace_back();
        m = &d.media.back();
        // Removes the default, so the section writes a c= line back only if it was given one.
        m->connection.clear();
        ORVY_TRY(ParseMediaLine(value, *m));
        break;
      }
      case 'a': {
        // Splits at the first colon only, so the colons inside a fingerprint or candidate stay in
        // the value.
        size_t colon = value.find(':');
        std::string_view name = value.substr(0, colon);
        std::string_view v = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        if (!IsToken(name, 64)) return Bad("bad attribute name");
        if (m) {
          ORVY_TRY(ParseMediaAttribute(name, v, colon != std::string_view::npos, *m, lines));
        } else {
          ORVY_TRY(ParseSessionAttribute(name, v, colon != std::string_view::npos, d));
        }
        break;
      }
      default:
        break;  // t=, r=, z=, i=, u=, e=, p=, k= carry nothing a WebRTC peer needs
    }
  }
  if (first) return Bad("empty description");
  if (d.origin.empty()) return Bad("no origin line");
  // No m= line follows the last section, so it is finished here; otherwise its codecs would be
  // lost.
  if (m) ORVY_TRY(FinishSection(*m, lines));
  return d;
}

std::string SessionDescription::ToString() const {
  std::string out;
  Line(out, "v=0");
  Line(out, "o=" + origin);
  Line(out, "s=" + (session_name.empty() ? std::string("-") : session_name));  // never empty
  if (!connection.empty()) Line(out, "c=" + connection);
  // Fixed, because Parse does not keep the t= line; "0 0" means an unbounded session.
  Line(out, "t=0 0");
  for (const auto& g : groups) {
    std::string v;
    for (const auto& x : g) v += (v.empty() ? "" : " ") + x;
    Attr(out, "group", v);
  }
  if (ice_lite) Attr(out, "ice-lite");
  WriteTransport(out, ice_ufrag, ice_pwd, ice_options, fingerprint, setup);
  if (extmap_allow_mixed) Attr(out, "extmap-allow-mixed");
  if (!msid_semantic.empty()) Attr(out, "msid-semantic", msid_semantic);
  WriteOther(out, other);

  for (const auto& m : media) {
    std::string ml = "m=" + m.kind + " " + std::to_string(m.port) + " " + m.protocol;
    for (const auto& f : m.formats) ml += " " + f;
    Line(out, ml);
    if (!m.connection.empty()) Line(out, "c=" + m.connection);
    for (const auto& b : m.bandwidths) Line(out, "b=" + b);
    WriteTransport(out, m.ice_ufrag, m.ice_pwd, m.ice_options, m.fingerprint, m.setup);
    if (!m.mid.empty()) Attr(out, "mid", m.mid);
    for (const auto& e : m.extmaps) {
      std::string v = std::to_string(e.id);
      if (!e.direction.empty()) v += "/" + e.direction;
      v += " " + e.uri;
      if (!e.attributes.empty()) v += " " + e.attributes;
      Attr(out, "extmap", v);
    }
    // The direction is written explicitly, even for sendrecv, but only for RTP sections.
    if (IsRtp(m)) Attr(out, DirectionName(m.direction));
    if (!m.msid_stream.empty()) {
      Attr(out, "msid", m.msid_track.empty() ? m.msid_stream : m.msid_stream + " " + m.msid_track);
    }
    if (m.rtcp_mux) Attr(out, "rtcp-mux");
    if (m.rtcp_rsize) Attr(out, "rtcp-rsize");
    if (m.extmap_allow_mixed) Attr(out, "extmap-allow-mixed");
    for (const auto& c : m.codecs) {
      std::string pt = std::to_string(c.payload_type);
      // A payload type without a known codec gets no rtpmap line, yet its feedback and fmtp are
      // still written.
      if (!c.name.empty()) {
        std::string v = pt + " " + c.name + "/" + std::to_string(c.clock_rate);
        // Zero channels means the count was not given: VP8 is written as "VP8/90000", opus as
        // "opus/48000/2".
        if (c.channels) v += "/" + std::to_string(c.channels);
        Attr(out, "rtpmap", v);
      }
      for (const auto& fb : c.feedback) {
        Attr(out, "rtcp-fb", pt + " " + fb.type + (fb.parameter.empty() ? "" : " " + fb.parameter));
      }
      if (!c.fmtp.empty()) Attr(out, "fmtp", pt + " " + c.fmtp);
    }
    for (const auto& g : m.ssrc_groups) {
      std::string v = g.semantics;
      for (uint32_t s : g.ssrcs) v += " " + std::to_string(s);
      Attr(out, "ssrc-group", v);
    }
    for (const auto& s : m.ssrcs) {
      std::string id = std::to_string(s.ssrc);
      // An SSRC with neither cname nor msid still gets an empty cname line; without it the SSRC
      // would vanish when the text is parsed again.
      if (!s.cname.empty() || s.msid_stream.empty()) Attr(out, "ssrc", id + " cname:" + s.cname);
      if (!s.msid_stream.empty()) {
        Attr(out, "ssrc", id + " msid:" + s.msid_stream + (s.msid_track.empty() ? "" : " " + s.msid_track));
      }
    }
    // The whole text goes in as the name, so Attr puts it straight after "a=" and adds no colon;
    // ToString has to supply the attribute name itself.
    for (const auto& c : m.candidates) Attr(out, c.ToString());
    if (m.end_of_candidates) Attr(out, "end-of-candidates");
    WriteOther(out, m.other);
  }
  return out;
}

}  // namespace orvy::rtc
