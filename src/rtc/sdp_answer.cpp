/*
 * Turns a remote offer into an answer, one section per offered m-line in the same order, and
 * tracks what a re-offer changed. Negotiator parses and stores the offer, then BuildAnswer accepts
 * or rejects each section by transport, bundle membership and shared codecs. The first accepted
 * section supplies the remote ICE and DTLS parameters for the whole answer. The stored answer
 * feeds back into the next SetRemoteOffer, where only a line it rejected may change its mid, so an
 * offer must be set before an answer is created.
 */
#include "rtc/sdp_answer.h"

#include <algorithm>

#include "common/text.h"

namespace orvy::rtc {
namespace {

// Folds ASCII letters only, independent of locale, so "h264" equals "H264" while other bytes must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// RTP over DTLS-SRTP on UDP; plain RTP/AVP and TCP transports are not spoken here.
bool SecureUdpRtp(std::string_view proto) {
  return proto == "UDP/TLS/RTP/SAVPF" || proto == "UDP/TLS/RTP/SAVP" || proto == "RTP/SAVPF" ||
         proto == "RTP/SAVP";
}

// The answer states the direction from our side, so one-way values swap. An empty value,
// "sendrecv" and "inactive" read the same from both ends and pass through.
std::string ReverseExtmapDirection(const std::string& d) {
  if (d == "sendonly") return "recvonly";
  if (d == "recvonly") return "sendonly";
  return d;
}

// Yields a sending direction only when have_track is true; BuildAnswer relies on that when it
// dereferences the track. An offered recvonly without a track becomes inactive, yet the section
// still counts as accepted.
Direction AnswerDirection(Direction offered, bool have_track) {
  switch (offered) {
    case Direction::sendrecv: return have_track ? Direction::sendrecv : Direction::recvonly;
    case Direction::recvonly: return have_track ? Direction::sendonly : Direction::inactive;
    case Direction::sendonly: return Direction::recvonly;
    case Direction::inactive: return Direction::inactive;
  }
  return Direction::inactive;
}

// Port 0 is how SDP refuses an m-line. The line must stay in place because offer and answer
// sections pair by position, and the offered formats are copied because an m= line needs at least
// one.
MediaSection Rejected(const MediaSection& offered) {
  MediaSection m;
  m.kind = offered.kind;
  m.port = 0;
  m.protocol = offered.protocol;
  m.formats = offered.formats;
  m.mid = offered.mid;
  m.direction = Direction::inactive;
  return m;
}

// Codecs of one section that both sides have, in offer order, rtx folded into the codec
// it repairs.
std::vector<NegotiatedCodec> IntersectCodecs(MediaKind kind, const MediaSection& offered,
                                             const MediaRegistry& registry) {
  std::vector<NegotiatedCodec> out;
  for (const auto& c : offered.codecs) {
    if (c.name.empty() || EqualFold(c.name, "rtx")) continue;
    std::string mime = std::string(MediaKindName(kind)) + "/" + c.name;
    const RegisteredCodec* match = registry.Match(kind, mime, c.clock_rate, c.channels, c.fmtp);
    if (!match) continue;
    NegotiatedCodec n;
    // The MIME type takes the registry's spelling, while payload type, clock rate and fmtp stay as
    // offered, so the answer reuses the offerer's numbering.
    n.mime_type = match->capability.mime_type;
    n.codec = c;
    n.codec.feedback.clear();
    auto ours = registry.FeedbackFor(*match);
    // Feedback is kept only where both sides list an equal entry, in the offer's order.
    for (const auto& fb : c.feedback) {
      if (std::find(ours.begin(), ours.end(), fb) != ours.end()) n.codec.feedback.push_back(fb);
    }
    out.push_back(std::move(n));
  }
  // A second pass, so that an rtx entry listed ahead of its codec still finds it. With 96 as VP8
  // and 97 as rtx with "apt=96", the entry for 96 gets rtx_payload_type 97; a later rtx for 96 is
  // ignored because the slot is taken.
  std::string rtx_mime = std::string(MediaKindName(kind)) + "/rtx";
  for (const auto& c : offered.codecs) {
    if (!EqualFold(c.name, "rtx")) continue;
    if (!registry.Match(kind, rtx_mime, c.clock_rate, c.channels, c.fmtp)) continue;
    std::string apt = FmtpValue(c.fmtp, "apt");
    for (auto& n : out) {
      if (!n.rtx_payload_type && apt == std::to_string(n.codec.payload_type)) {
        n.rtx_payload_type = c.payload_type;
        break;
      }
    }
  }
  return out;
}

}  // namespace

// Returns 0 for an extension that was not negotiated, which no valid id uses as they start at 1.
uint16_t NegotiatedMedia::ExtensionId(std::string_view uri) const {
  for (const auto& e : extensions) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

// The pointer refers into codecs and is valid only while that vector is unchanged.
const NegotiatedCodec* NegotiatedMedia::FindCodec(std::string_view mime_type) const {
  for (const auto& c : codecs) {
    if (EqualFold(c.mime_type, mime_type)) return &c;
  }
  return nullptr;
}

// The offer must outlive the call, since tag points into its media. If every section is rejected
// the answer still succeeds, with no BUNDLE group and no check of ICE or DTLS values.
Result<Answer> BuildAnswer(const SessionDescription& offer, const MediaRegistry& registry,
                           const LocalTransport& local, std::span<const std::optional<LocalTrack>> tracks,
                           uint64_t session_id, uint64_t session_version) {
  Answer answer;
  SessionDescription& sdp = answer.sdp;
  sdp.origin = Sprintf("- %llu %llu IN IP4 127.0.0.1", static_cast<unsigned long long>(session_id),
                       static_cast<unsigned long long>(session_version));
  sdp.extmap_allow_mixed = offer.extmap_allow_mixed;
  sdp.msid_semantic = " WMS *";

  const std::vector<std::string>* bundle = offer.BundleGroup();
  auto bundled = [&](const MediaSection& m) {
    // Element 0 of a group is its semantics, so the search for mids starts at 1.
    return bundle && std::find(bundle->begin() + 1, bundle->end(), m.mid) != bundle->end();
  };
  std::vector<std::string> accepted_mids;
  const MediaSection* tag = nullptr;  // the section whose transport the bundle uses

  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& o = offer.media[i];
    NegotiatedMedia n;
    n.index = i;
    n.mid = o.mid;
    n.kind = o.media_kind();
    n.remote_ssrcs = o.ssrcs;
    n.remote_ssrc_groups = o.ssrc_groups;
    n.remote_msid_stream = o.msid_stream;
    n.remote_msid_track = o.msid_track;
    const std::optional<LocalTrack>* track = i < tracks.size() ? &tracks[i] : nullptr;
    // Checked before the section is judged usable, so a mismatched track fails the whole answer
    // even on a line that would be rejected.
    if (track && *track && n.kind && (*track)->kind != *n.kind) {
      return Error(Sprintf("sdp: a local %s track is bound to %s m-line %zu",
                           std::string(MediaKindName((*track)->kind)).c_str(), o.kind.c_str(), i));
    }

    // A section we can take: RTP audio or video over DTLS-SRTP, multiplexed, with a mid,
    // in the bundle (or, with no bundle offered, the first such section), sharing codecs.
    bool usable = n.kind && SecureUdpRtp(o.protocol) && o.port != 0 && o.rtcp_mux && !o.mid.empty() &&
                  (bundle ? bundled(o) : tag == nullptr);
    if (usable) n.codecs = IntersectCodecs(*n.kind, o, registry);
    if (!usable || n.codecs.empty()) {
      n.rejected = true;
      sdp.media.push_back(Rejected(o));
      // Both media lists grow together on either path, which lets the loop at the end use one
      // index for both.
      answer.media.push_back(std::move(n));
      continue;
    }
    // Set only after codecs matched. Without a bundle, a first section with no shared codec
    // therefore leaves the place open for the next one.
    if (!tag) tag = &o;

    MediaSection m;
    m.kind = o.kind;
    m.protocol = o.protocol;
    m.mid = o.mid;
    m.rtcp_mux = true;
    m.rtcp_rsize = o.rtcp_rsize;
    m.extmap_allow_mixed = o.extmap_allow_mixed;
    n.rtcp_rsize = o.rtcp_rsize;
    for (const auto& e : o.extmaps) {
      if (!registry.HasHeaderExtension(*n.kind, e.uri)) continue;
      // The id stays the offerer's, since both sides must use the same number for a URI.
      SdpExtmap x{e.id, e.uri, ReverseExtmapDirection(e.direction), ""};
      m.extmaps.push_back(x);
      n.extensions.push_back(x);
    }
    for (const auto& c : n.codecs) {
      m.formats.push_back(std::to_string(c.codec.payload_type));
      m.codecs.push_back(c.codec);
      if (c.rtx_payload_type) {
        // The payload type was taken from this section's own codecs, so the lookup finds an entry.
        const SdpCodec* rtx = o.FindCodec(*c.rtx_payload_type);
        m.formats.push_back(std::to_string(rtx->payload_type));
        SdpCodec r = *rtx;
        r.feedback.clear();
        m.codecs.push_back(std::move(r));
      }
    }
    n.direction = AnswerDirection(o.direction, track && *track);
    if (Sends(n.direction)) {
      const LocalTrack& t = **track;
      n.track = t;
      m.msid_stream = t.stream_id;
      m.msid_track = t.track_id;
      m.ssrcs.push_back({t.ssrc, local.cname, t.stream_id, t.track_id});
    }
    m.direction = n.direction;
    m.ice_ufrag = local.ice_ufrag;
    m.ice_pwd = local.ice_pwd;
    m.ice_options = {"trickle"};
    m.fingerprint = local.fingerprint;
    accepted_mids.push_back(o.mid);
    sdp.media.push_back(std::move(m));
    answer.media.push_back(std::move(n));
  }

  if (tag) {
    answer.remote_ice_ufrag = offer.IceUfrag(*tag);
    answer.remote_ice_pwd = offer.IcePwd(*tag);
    answer.remote_fingerprint = offer.FingerprintOf(*tag);
    answer.remote_ice_lite = offer.ice_lite;
    answer.remote_candidates = tag->candidates;
    answer.remote_end_of_candidates = tag->end_of_candidates;
    if (answer.remote_ice_ufrag.empty() || answer.remote_ice_pwd.empty()) {
      return Error("sdp: offer has no ICE credentials");
    }
    if (!answer.remote_fingerprint) return Error("sdp: offer has no DTLS fingerprint");
    // RFC 4145: an offer without a=setup means the offerer connects (active).
    SetupRole theirs = offer.SetupOf(*tag).value_or(SetupRole::active);
    if (theirs == SetupRole::holdconn) return Error("sdp: offer holds the DTLS connection");
    // The roles must be opposite: an active offerer makes us passive, while passive or actpass
    // makes us active.
    answer.dtls_role = theirs == SetupRole::active ? SetupRole::passive : SetupRole::active;

    std::vector<std::string> group = {"BUNDLE"};
    group.insert(group.end(), accepted_mids.begin(), accepted_mids.end());
    sdp.groups.push_back(std::move(group));
    bool first = true;
    for (size_t i = 0; i < sdp.media.size(); ++i) {
      if (answer.media[i].rejected) continue;
      sdp.media[i].setup = answer.dtls_role;
      if (first) {
        // Candidates belong to the bundle's transport: once, in its first section.
        sdp.media[i].candidates = local.candidates;
        sdp.media[i].end_of_candidates = local.end_of_candidates;
        first = false;
      }
    }
  }
  return answer;
}

// Works on a local copy and replaces offer_ only at the end, so a refused re-offer leaves the
// earlier state intact.
Result<OfferChanges> Negotiator::SetRemoteOffer(std::string_view text) {
  auto offer = SessionDescription::Parse(text);
  if (!offer) return offer.error();
  OfferChanges changes;
  changes.initial = !offer_;
  if (offer_) {
    if (offer->media.size() < offer_->media.size()) return Error("sdp: re-offer removes m-lines");
    for (size_t i = 0; i < offer_->media.size(); ++i) {
      const MediaSection& before = offer_->media[i];
      const MediaSection& now = offer->media[i];
      // The bounds check matters because the last answer may belong to an earlier, shorter offer.
      bool was_rejected = answer_ && i < answer_->media.size() && answer_->media[i].rejected;
      if (now.kind != before.kind || (now.mid != before.mid && !was_rejected)) {
        return Error(Sprintf("sdp: re-offer changes m-line %zu", i));
      }
      MediaChange c;
      c.index = i;
      c.added = was_rejected && now.port != 0 && now.mid != before.mid;
      c.direction_changed = now.direction != before.direction;
      // Compares the lists in order and leaves out retransmission SSRCs, so a change to those
      // alone is not reported.
      c.remote_ssrcs_changed = now.PrimarySsrcs() != before.PrimarySsrcs();
      if (c.added || c.direction_changed || c.remote_ssrcs_changed) changes.media.push_back(c);
    }
    // The credentials of the bundle's transport: its first mid's section.
    auto ufrag = [](const SessionDescription& d) {
      const auto* bundle = d.BundleGroup();
      for (const auto& m : d.media) {
        // Without a group the first section decides; if no section matches, the session-level
        // value is used.
        if (!bundle || (bundle->size() > 1 && m.mid == (*bundle)[1])) return d.IceUfrag(m);
      }
      return d.ice_ufrag;
    };
    changes.ice_restart = ufrag(*offer) != ufrag(*offer_);
  }
  // Lines beyond the previous offer count as added: growing from 2 to 4 reports 2 and 3, and an
  // initial offer reports them all.
  for (size_t i = offer_ ? offer_->media.size() : 0; i < offer->media.size(); ++i) {
    changes.media.push_back({i, true, false, false});
  }
  offer_ = std::move(*offer);
  return changes;
}

Result<Answer> Negotiator::CreateAnswer(const MediaRegistry& registry, const LocalTransport& local,
                                        std::span<const std::optional<LocalTrack>> tracks) {
  if (!offer_) return Error("sdp: no offer to answer");
  auto answer = BuildAnswer(*offer_, registry, local, tracks, session_id_, version_);
  if (!answer) return answer;
  // Advances only on success, so a failed attempt uses up no version and each new answer carries a
  // higher one in its o= line.
  ++version_;
  answer_ = *answer;
  return answer;
}

}  // namespace orvy::rtc
