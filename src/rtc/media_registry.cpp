/*
 * Holds the codecs, header extensions and RTCP feedback that can be negotiated, and finds the
 * registered codec that fits an offered one. Entries stay in the order they were registered and
 * Match takes the first that fits, so that order is a preference. For H.264 and VP9 Match also
 * compares format parameters, which FmtpValue picks out of the fmtp text. ParseH264Profile reduces
 * an H.264 id to its profile, so a difference in level alone does not prevent a match.
 */
#include "rtc/media_registry.h"

#include <algorithm>
#include <charconv>

namespace orvy::rtc {
namespace {

bool SameCodecName(std::string_view a, std::string_view b) {
  // Folds ASCII letters only, so the result does not depend on the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view MimeSubtype(std::string_view mime) {
  size_t slash = mime.find('/');
  return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
}

bool IsRtx(std::string_view mime) { return SameCodecName(MimeSubtype(mime), "rtx"); }

const std::vector<RtcpFeedback>& VideoFeedback() {
  static const std::vector<RtcpFeedback> fb = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  return fb;
}

}  // namespace

std::string_view MediaKindName(MediaKind kind) { return kind == MediaKind::audio ? "audio" : "video"; }

// Looking for "useinbandfec" in "minptime=10;useinbandfec=1" drops the first item with its
// semicolon and returns "1" from the second. The first match wins, items without "=" are passed
// over, and a missing name gives the same empty text as an empty value.
std::string FmtpValue(std::string_view fmtp, std::string_view name) {
  while (!fmtp.empty()) {
    size_t semi = fmtp.find(';');
    std::string_view item = Trim(fmtp.substr(0, semi));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && SameCodecName(Trim(item.substr(0, eq)), name)) {
      return std::string(Trim(item.substr(eq + 1)));
    }
    // Needed for the loop to end: npos + 1 wraps to 0, so the removal below would take nothing
    // off.
    if (semi == std::string_view::npos) break;
    fmtp.remove_prefix(semi + 1);
  }
  return "";
}

H264Profile ParseH264Profile(std::string_view id) {
  if (id.size() != 6) return H264Profile::unknown;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + 6, v, 16);
  // from_chars stops quietly at the first character that is not a hex digit, so "42e0zz" is caught
  // only by checking where it stopped.
  if (ec != std::errc() || p != id.data() + 6) return H264Profile::unknown;
  // "42e01f" splits into idc 0x42 and iop 0xe0; bit 0x40 is set, so it is constrained baseline,
  // while "42001f" has iop 0 and is plain baseline. The last byte, the level, is not used.
  unsigned idc = v >> 16, iop = (v >> 8) & 0xff;
  bool set0 = iop & 0x80, set1 = iop & 0x40, set4 = iop & 0x08, set5 = iop & 0x04;
  switch (idc) {
    case 0x42:
      return set1 ? H264Profile::constrained_baseline : H264Profile::baseline;
    case 0x4d:
      return set0 ? H264Profile::constrained_baseline : H264Profile::main;
    case 0x58:
      // The pair is tested before set1 alone: iop 0xc0 gives constrained baseline, 0x40 gives
      // main, and 0x80 or 0 gives extended.
      if (set0 && set1) return H264Profile::constrained_baseline;
      return set1 ? H264Profile::main : H264Profile::extended;
    case 0x64:
      return (set4 && set5) ? H264Profile::constrained_high : H264Profile::high;
    case 0x6e:
      return H264Profile::high10;
    case 0x7a:
      return H264Profile::high422;
    case 0xf4:
      return H264Profile::high444;
    default:
      return H264Profile::unknown;
  }
}

Status MediaRegistry::RegisterCodec(MediaKind kind, CodecCapability codec, uint8_t payload_type) {
  std::string prefix = std::string(MediaKindName(kind)) + "/";
  // The length test refuses a bare "audio/" with no codec name after it.
  if (codec.mime_type.size() <= prefix.size() || !SameCodecName(codec.mime_type.substr(0, prefix.size()), prefix)) {
    return Error("media registry: " + codec.mime_type + " is not a " + std::string(MediaKindName(kind)) + " codec");
  }
  // The RTP header has seven bits for the payload type.
  if (payload_type > 127) return Error("media registry: payload type above 127");
  for (const auto& c : codecs_) {
    // Numbers are unique within a kind only. Registering an equal capability again succeeds and
    // adds nothing; a different one under the same number is refused.
    if (c.kind == kind && c.payload_type == payload_type) {
      if (c.capability == codec) return Ok();
      return Error("media registry: payload type " + std::to_string(payload_type) + " already registered");
    }
  }
  codecs_.push_back({kind, std::move(codec), payload_type});
  return Ok();
}

Status MediaRegistry::RegisterDefaultCodecs() {
  struct Audio {
    const char* mime;
    uint32_t clock;
    uint16_t channels;
    const char* fmtp;
    uint8_t pt;
  };
  // G722 is listed at 8000 because that is its RTP clock rate, although it samples at 16 kHz.
  for (const Audio& a : {Audio{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111},
                         Audio{"audio/G722", 8000, 0, "", 9}, Audio{"audio/PCMU", 8000, 0, "", 0},
                         Audio{"audio/PCMA", 8000, 0, "", 8}}) {
    ORVY_TRY(RegisterCodec(MediaKind::audio, {a.mime, a.clock, a.channels, a.fmtp, {}}, a.pt));
  }
  struct Video {
    const char* mime;
    uint8_t pt, rtx;
  };
  const char* h264 = "level-asymmetry-allowed=1;packetization-mode=%d;profile-level-id=%s";
  auto h = [&](int mode, const char* profile) {
    char buf[128];
    // The longest text made here is 70 characters, well within the buffer.
    snprintf(buf, sizeof buf, h264, mode, profile);
    return std::string(buf);
  };
  std::vector<std::pair<Video, std::string>> video = {
      {{"video/VP8", 96, 97}, ""},
      {{"video/H264", 102, 103}, h(1, "42001f")},
      {{"video/H264", 104, 105}, h(0, "42001f")},
      {{"video/H264", 106, 107}, h(1, "42e01f")},
      {{"video/H264", 108, 109}, h(0, "42e01f")},
      {{"video/H264", 127, 125}, h(1, "4d001f")},
      {{"video/H264", 39, 40}, h(0, "4d001f")},
      {{"video/H265", 116, 117}, ""},
      {{"video/AV1", 45, 46}, ""},
      {{"video/VP9", 98, 99}, "profile-id=0"},
      {{"video/VP9", 100, 101}, "profile-id=2"},
      {{"video/H264", 112, 113}, h(1, "64001f")},
  };
  for (const auto& [v, fmtp] : video) {
    ORVY_TRY(RegisterCodec(MediaKind::video, {v.mime, 90000, 0, fmtp, VideoFeedback()}, v.pt));
    // The apt parameter ties a retransmission format to its codec: VP8 at 96 gets rtx at 97 with
    // "apt=96". Match does not compare apt, so for video/rtx it answers the first such entry.
    ORVY_TRY(RegisterCodec(MediaKind::video, {"video/rtx", 90000, 0, "apt=" + std::to_string(v.pt), {}}, v.rtx));
  }
  return Ok();
}

Status MediaRegistry::RegisterParityCodec() {
  return RegisterCodec(MediaKind::video, {std::string(kParityMimeType), 90000, 0, "", {}}, kParityPayloadType);
}

Status MediaRegistry::RegisterHeaderExtension(MediaKind kind, std::string_view uri) {
  if (uri.empty()) return Error("media registry: empty header extension URI");
  if (!HasHeaderExtension(kind, uri)) extensions_.emplace_back(kind, std::string(uri));
  return Ok();
}

void MediaRegistry::RegisterFeedback(MediaKind kind, RtcpFeedback feedback) {
  for (const auto& [k, f] : feedback_) {
    if (k == kind && f == feedback) return;
  }
  feedback_.emplace_back(kind, std::move(feedback));
}

bool MediaRegistry::HasHeaderExtension(MediaKind kind, std::string_view uri) const {
  return std::any_of(extensions_.begin(), extensions_.end(),
                     [&](const auto& e) { return e.first == kind && e.second == uri; });
}

std::vector<std::string> MediaRegistry::HeaderExtensions(MediaKind kind) const {
  std::vector<std::string> out;
  for (const auto& [k, uri] : extensions_) {
    if (k == kind) out.push_back(uri);
  }
  return out;
}

std::vector<RtcpFeedback> MediaRegistry::FeedbackFor(const RegisteredCodec& codec) const {
  std::vector<RtcpFeedback> out = codec.capability.feedback;
  // Feedback registered for the whole kind is not added to a retransmission codec.
  if (IsRtx(codec.capability.mime_type)) return out;
  for (const auto& [k, f] : feedback_) {
    // The codec's own entries come first and duplicates are left out: VP8 already lists "nack", so
    // registering that for video changes nothing for it.
    if (k == codec.kind && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

const RegisteredCodec* MediaRegistry::Match(MediaKind kind, std::string_view mime_type, uint32_t clock_rate,
                                            uint16_t channels, std::string_view fmtp) const {
  auto subtype = MimeSubtype(mime_type);
  for (const auto& c : codecs_) {
    const auto& cap = c.capability;
    if (c.kind != kind || !SameCodecName(cap.mime_type, mime_type) || cap.clock_rate != clock_rate) continue;
    // Zero channels means unstated and counts as one, so PCMU offered with 0 or 1 fits, while
    // opus, registered with 2, needs 2.
    if (kind == MediaKind::audio && std::max<uint16_t>(cap.channels, 1) != std::max<uint16_t>(channels, 1)) {
      continue;
    }
    if (SameCodecName(subtype, "H264")) {
      auto mode = [](std::string_view f) {
        std::string m = FmtpValue(f, "packetization-mode");
        // An absent mode counts as 0, so such an offer fits only entries with mode 0.
        return m.empty() ? std::string("0") : m;
      };
      auto profile = [](std::string_view f) {
        std::string p = FmtpValue(f, "profile-level-id");
        return ParseH264Profile(p.empty() ? "42000a" : p);  // the RFC 6184 default
      };
      if (mode(fmtp) != mode(cap.fmtp)) continue;
      H264Profile offered = profile(fmtp);
      // Unknown is refused first, or two unreadable ids would count as equal. An offer of "42e034"
      // in mode 1 fits the entry with "42e01f": both are constrained baseline.
      if (offered == H264Profile::unknown || offered != profile(cap.fmtp)) continue;
    } else if (SameCodecName(subtype, "VP9")) {
      auto id = [](std::string_view f) {
        std::string p = FmtpValue(f, "profile-id");
        return p.empty() ? std::string("0") : p;
      };
      if (id(fmtp) != id(cap.fmtp)) continue;
    }
    // Points into codecs_ and is no copy, so it must not be used after the registry is gone.
    return &c;
  }
  return nullptr;
}

}  // namespace orvy::rtc
