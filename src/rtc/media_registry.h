// The codecs, RTP header extensions and RTCP feedback a connection accepts. The engine
// fills one registry per connection (the stack's default codec table, the parity codec,
// the extensions and feedback of its processing chain) and the answer to an offer keeps
// only what the registry holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvy::rtc {

enum class MediaKind { audio, video };
std::string_view MediaKindName(MediaKind kind);

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir" or empty
  bool operator==(const RtcpFeedback&) const = default;
};

struct CodecCapability {
  std::string mime_type;     // "audio/opus", "video/H264", "video/rtx"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;     // 0: not given
  std::string fmtp;          // format parameters, "a=b;c=d"
  std::vector<RtcpFeedback> feedback;
  bool operator==(const CodecCapability&) const = default;
};

struct RegisteredCodec {
  MediaKind kind;
  CodecCapability capability;
  uint8_t payload_type;
};

// Header extension URIs the stack knows by name.
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kRepairedRidUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

// The parity codec of forward error correction.
inline constexpr std::string_view kParityMimeType = "video/x-orvy-fec";
inline constexpr uint8_t kParityPayloadType = 118;

class MediaRegistry {
 public:
  // Fails when the payload type is taken within the kind or the MIME type does not name
  // the kind ("audio/…", "video/…").
  Status RegisterCodec(MediaKind kind, CodecCapability codec, uint8_t payload_type);
  // The stack's default table: Opus, G.722, PCMU, PCMA; VP8, six H.264, H.265, AV1, two
  // VP9 and the High H.264, each video codec with its retransmission entry and the
  // feedback goog-remb, ccm fir, nack and nack pli.
  Status RegisterDefaultCodecs();
  // The parity codec at its payload type, without feedback.
  Status RegisterParityCodec();
  Status RegisterHeaderExtension(MediaKind kind, std::string_view uri);
  // Feedback every codec of the kind accepts (retransmission entries excepted), on top of
  // each codec's own.
  void RegisterFeedback(MediaKind kind, RtcpFeedback feedback);

  const std::vector<RegisteredCodec>& codecs() const { return codecs_; }
  bool HasHeaderExtension(MediaKind kind, std::string_view uri) const;
  std::vector<std::string> HeaderExtensions(MediaKind kind) const;
  // A codec's own feedback plus the kind's.
  std::vector<RtcpFeedback> FeedbackFor(const RegisteredCodec& codec) const;

  // The registered codec an offered one matches: same MIME type (case aside) and clock
  // rate, same channel count for audio; H.264 also by packetization mode and profile,
  // VP9 by profile-id. Retransmission entries match any registered "rtx" of the kind.
  const RegisteredCodec* Match(MediaKind kind, std::string_view mime_type, uint32_t clock_rate,
                               uint16_t channels, std::string_view fmtp) const;

 private:
  std::vector<RegisteredCodec> codecs_;
  std::vector<std::pair<MediaKind, std::string>> extensions_;
  std::vector<std::pair<MediaKind, RtcpFeedback>> feedback_;
};

// A format parameter's value ("packetization-mode" of "a=1;packetization-mode=1"), or
// empty when absent. Names compare without case.
std::string FmtpValue(std::string_view fmtp, std::string_view name);

// H.264 profiles as RFC 6184 profile-level-id values name them (the level aside).
enum class H264Profile { unknown, constrained_baseline, baseline, main, extended, high,
                         constrained_high, high10, high422, high444 };
H264Profile ParseH264Profile(std::string_view profile_level_id);

}  // namespace orvy::rtc
