// Answering the media server's offers. The service always offers and we answer, on one
// bundled ICE/DTLS transport with RTCP multiplexed.
//
// The answer keeps the offer's m-lines in order with their mids and payload types; each
// section keeps the offered codecs, header extensions and feedback that the registry
// holds (H.264 by packetization mode and profile, a retransmission entry only with the
// codec it repairs) and is rejected with port 0 when nothing usable is left, when it is
// not bundled, not RTP over DTLS-SRTP, or lacks rtcp-mux. Our direction follows whether a
// local track is bound to the section.
//
// A Negotiator holds one connection's offer/answer state, so that a later offer on the
// same connection may add sections and change directions or remote SSRCs but cannot
// remove or reorder what was negotiated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rtc/media_registry.h"
#include "rtc/sdp.h"

namespace orvy::rtc {

// A local track bound to one m-line.
struct LocalTrack {
  MediaKind kind = MediaKind::audio;
  std::string stream_id;  // msid stream
  std::string track_id;   // msid track
  uint32_t ssrc = 0;
};

// What our side puts into every answer.
struct LocalTransport {
  std::string ice_ufrag, ice_pwd;
  Fingerprint fingerprint;
  std::string cname;
  std::vector<IceCandidate> candidates;  // gathered so far
  bool end_of_candidates = false;
};

struct NegotiatedCodec {
  std::string mime_type;  // "audio/opus", "video/H264", "video/x-orvy-fec"
  SdpCodec codec;         // as answered: the offer's payload type and fmtp, the agreed feedback
  std::optional<uint8_t> rtx_payload_type;  // the offer's retransmission entry for it, if kept
};

struct NegotiatedMedia {
  size_t index = 0;
  std::string mid;
  std::optional<MediaKind> kind;  // none for non-RTP sections
  bool rejected = false;
  Direction direction = Direction::inactive;  // ours, as answered
  std::vector<NegotiatedCodec> codecs;        // in offer order; rtx entries folded in
  std::vector<SdpExtmap> extensions;          // the offer's ids
  bool rtcp_rsize = false;
  // What the remote side said about its stream in this section.
  std::vector<SdpSsrc> remote_ssrcs;
  std::vector<SdpSsrcGroup> remote_ssrc_groups;
  std::string remote_msid_stream, remote_msid_track;
  // The local track that sends here (set only when the direction sends).
  std::optional<LocalTrack> track;

  // The id of an accepted extension, 0 when not negotiated.
  uint16_t ExtensionId(std::string_view uri) const;
  // The first codec of that MIME type (case aside), or null.
  const NegotiatedCodec* FindCodec(std::string_view mime_type) const;
};

struct Answer {
  SessionDescription sdp;
  std::vector<NegotiatedMedia> media;  // one per m-line, in order
  // The bundled transport, from the offer.
  std::string remote_ice_ufrag, remote_ice_pwd;
  std::optional<Fingerprint> remote_fingerprint;
  bool remote_ice_lite = false;
  std::vector<IceCandidate> remote_candidates;
  bool remote_end_of_candidates = false;
  // Our DTLS role: active (we are the client) or passive.
  SetupRole dtls_role = SetupRole::active;
};

// Builds the answer to `offer`. `tracks[i]` is the local track bound to m-line i (the
// list may be shorter than the m-lines).
Result<Answer> BuildAnswer(const SessionDescription& offer, const MediaRegistry& registry,
                           const LocalTransport& local, std::span<const std::optional<LocalTrack>> tracks,
                           uint64_t session_id, uint64_t session_version);

struct MediaChange {
  size_t index = 0;
  bool added = false;             // a new m-line (or a rejected one taken into use again)
  bool direction_changed = false; // the offer's direction differs from the last offer's
  bool remote_ssrcs_changed = false;
};

struct OfferChanges {
  bool initial = false;
  bool ice_restart = false;  // the offer's ICE credentials changed
  std::vector<MediaChange> media;  // only m-lines with a change
};

// One connection's negotiation. Not thread-safe: the peer connection serialises calls.
class Negotiator {
 public:
  explicit Negotiator(uint64_t session_id) : session_id_(session_id) {}

  // Parses an offer and checks it against the last one; on failure nothing changes.
  Result<OfferChanges> SetRemoteOffer(std::string_view sdp);
  // Answers the current offer; each answer raises the session version.
  Result<Answer> CreateAnswer(const MediaRegistry& registry, const LocalTransport& local,
                              std::span<const std::optional<LocalTrack>> tracks);

  const std::optional<SessionDescription>& remote_offer() const { return offer_; }
  const std::optional<Answer>& current_answer() const { return answer_; }

 private:
  uint64_t session_id_;
  uint64_t version_ = 1;
  std::optional<SessionDescription> offer_;
  std::optional<Answer> answer_;
};

}  // namespace orvy::rtc
