// Session descriptions (RFC 8866) as WebRTC offers and answers use them: BUNDLE groups,
// per-section mid and direction, codecs from rtpmap/fmtp/rtcp-fb, header extensions,
// msid and ssrc lines with their groups, ICE credentials and candidates, DTLS
// fingerprint and setup role, rtcp-mux and rtcp-rsize.
//
// An offer comes from the network: the parser caps the text, its lines and its media
// sections and checks the form of every value it keeps. Attributes it has no use for are
// kept as they were, so a description survives parse and write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rtc/fingerprint.h"
#include "rtc/media_registry.h"
#include "rtc/sdp_candidate.h"

namespace orvy::rtc {

inline constexpr size_t kMaxSdpSize = 1 << 20;
inline constexpr size_t kMaxSdpLine = 4096;
inline constexpr size_t kMaxMediaSections = 512;

enum class Direction { sendrecv, sendonly, recvonly, inactive };
std::string_view DirectionName(Direction d);
inline bool Sends(Direction d) { return d == Direction::sendrecv || d == Direction::sendonly; }
inline bool Receives(Direction d) { return d == Direction::sendrecv || d == Direction::recvonly; }

enum class SetupRole { actpass, active, passive, holdconn };
std::string_view SetupRoleName(SetupRole r);

struct SdpCodec {
  uint8_t payload_type = 0;
  std::string name;          // encoding name as written: "opus", "H264", "rtx"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;     // 0: not given
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
  bool operator==(const SdpCodec&) const = default;
};

struct SdpExtmap {
  uint16_t id = 0;           // 1..255
  std::string uri;
  std::string direction;     // empty, or "sendonly", "recvonly", "sendrecv", "inactive"
  std::string attributes;    // what follows the URI
  bool operator==(const SdpExtmap&) const = default;
};

struct SdpSsrc {
  uint32_t ssrc = 0;
  std::string cname;
  std::string msid_stream, msid_track;  // from "a=ssrc:<n> msid:<stream> <track>"
  bool operator==(const SdpSsrc&) const = default;
};

struct SdpSsrcGroup {
  std::string semantics;     // "FID", "SIM", "FEC-FR"
  std::vector<uint32_t> ssrcs;
  bool operator==(const SdpSsrcGroup&) const = default;
};

struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const SdpAttribute&) const = default;
};

struct MediaSection {
  std::string kind;          // "audio", "video", "application", or another token
  uint16_t port = 9;
  std::string protocol = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;
  std::string connection = "IN IP4 0.0.0.0";
  std::vector<std::string> bandwidths;  // "AS:300"

  std::string mid;
  Direction direction = Direction::sendrecv;
  std::vector<SdpCodec> codecs;  // in the order of `formats`
  std::vector<SdpExtmap> extmaps;
  std::string msid_stream, msid_track;  // a=msid
  std::vector<SdpSsrc> ssrcs;
  std::vector<SdpSsrcGroup> ssrc_groups;
  std::string ice_ufrag, ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Fingerprint> fingerprint;
  std::optional<SetupRole> setup;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  bool extmap_allow_mixed = false;
  std::vector<IceCandidate> candidates;
  bool end_of_candidates = false;
  std::vector<SdpAttribute> other;

  // The media kind of an RTP section ("audio" or "video").
  std::optional<MediaKind> media_kind() const;
  const SdpCodec* FindCodec(uint8_t payload_type) const;
  // The SSRCs that start streams: those not named as the second SSRC of a FID group.
  std::vector<uint32_t> PrimarySsrcs() const;
  // The retransmission SSRC paired with `ssrc` by a FID group, if any.
  std::optional<uint32_t> RtxSsrcFor(uint32_t ssrc) const;

  bool operator==(const MediaSection&) const = default;
};

struct SessionDescription {
  std::string origin = "- 0 0 IN IP4 127.0.0.1";  // the o= value
  std::string session_name = "-";
  std::string connection;                          // session-level c=, often absent
  std::vector<std::vector<std::string>> groups;    // each: semantics, then mids
  bool ice_lite = false;
  std::string ice_ufrag, ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Fingerprint> fingerprint;
  std::optional<SetupRole> setup;
  bool extmap_allow_mixed = false;
  std::string msid_semantic;                       // the value, e.g. " WMS *"
  std::vector<SdpAttribute> other;
  std::vector<MediaSection> media;

  static Result<SessionDescription> Parse(std::string_view text);
  std::string ToString() const;

  // The mids of the first BUNDLE group, or none.
  const std::vector<std::string>* BundleGroup() const;
  // Section values with the session-level ones as fallback.
  const std::string& IceUfrag(const MediaSection& m) const { return m.ice_ufrag.empty() ? ice_ufrag : m.ice_ufrag; }
  const std::string& IcePwd(const MediaSection& m) const { return m.ice_pwd.empty() ? ice_pwd : m.ice_pwd; }
  const std::optional<Fingerprint>& FingerprintOf(const MediaSection& m) const {
    return m.fingerprint ? m.fingerprint : fingerprint;
  }
  std::optional<SetupRole> SetupOf(const MediaSection& m) const { return m.setup ? m.setup : setup; }

  bool operator==(const SessionDescription&) const = default;
};

}  // namespace orvy::rtc
