/*
 * Checks how an SDP answer is built from an offer, our codec registry, our transport data and the
 * tracks we want to send. The first tests parse offers from fixtures, answer them and compare both
 * the SDP and the negotiated result beside it: directions, codecs, extensions, SSRCs and ICE and
 * DTLS data. Others build small offers in place to try one rule at a time. The Negotiator tests
 * then feed successive offers to one object, which compares each with what it already holds,
 * reports the changes and refuses offers that break the section order.
 */
#include "rtc/sdp_answer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sdp_fixtures.h"

namespace orvy::rtc {
namespace {

using testing::Fixture;

// Filled the way the engine fills it for a voice connection.
MediaRegistry EngineRegistry() {
  // The tests depend on what is left out here. The MID and RID extensions are registered for video
  // alone, and abs-send-time not at all, so answers must omit them even when they are offered.
  MediaRegistry r;
  EXPECT_TRUE(r.RegisterDefaultCodecs().ok());
  EXPECT_TRUE(r.RegisterParityCodec().ok());
  for (MediaKind k : {MediaKind::audio, MediaKind::video}) {
    EXPECT_TRUE(r.RegisterHeaderExtension(k, kTransportCcUri).ok());
    r.RegisterFeedback(k, {"transport-cc", ""});
  }
  r.RegisterFeedback(MediaKind::video, {"nack", ""});
  r.RegisterFeedback(MediaKind::video, {"nack", "pli"});
  for (auto uri : {kMidUri, kRidUri, kRepairedRidUri}) EXPECT_TRUE(r.RegisterHeaderExtension(MediaKind::video, uri).ok());
  return r;
}

LocalTransport Local() {
  LocalTransport t;
  t.ice_ufrag = "OurU";
  t.ice_pwd = "OurPasswordOurPassword";
  // Keeps the leading "AA" of the 95 characters and replaces the other 93 with 31 times ":AB".
  // That gives 32 hex pairs, the length of a SHA-256 digest.
  t.fingerprint = *Fingerprint::Parse("sha-256 " + std::string(95, 'A').replace(2, 93, [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += ":AB";
    return s;
  }()));
  t.cname = "orvy-cname";
  t.candidates.push_back(*IceCandidate::Parse("candidate:1 1 udp 2130706431 192.0.2.10 40000 typ host"));
  return t;
}

LocalTrack Track(MediaKind kind, std::string stream, uint32_t ssrc) {
  return {kind, stream, stream + "-track", ssrc};
}

// Tracks are matched to m-lines by position. An empty entry, or a list shorter than the offer,
// means that nothing is sent there. The 42 and 7 come back as session id and version in the
// answer's origin line.
Result<Answer> AnswerTo(const std::string& fixture, std::vector<std::optional<LocalTrack>> tracks) {
  auto offer = SessionDescription::Parse(Fixture(fixture));
  EXPECT_TRUE(offer.ok());
  return BuildAnswer(*offer, EngineRegistry(), Local(), tracks, 42, 7);
}

std::vector<uint8_t> PayloadTypes(const MediaSection& m) {
  std::vector<uint8_t> out;
  for (const auto& c : m.codecs) out.push_back(c.payload_type);
  return out;
}

// The answer as a peer reads it: the text parses and says the same when written again.
void ExpectWellFormed(const struct Answer& a) {
  std::string text = a.sdp.ToString();
  auto back = SessionDescription::Parse(text);
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->ToString(), text);
}

TEST(SdpAnswer, AnswersTheServiceOffer) {
  auto a = AnswerTo("service_offer.sdp", {Track(MediaKind::audio, "mic", 1000), Track(MediaKind::video, "share", 2000)});
  ASSERT_TRUE(a.ok()) << a.error().text();
  ExpectWellFormed(*a);
  const auto& sdp = a->sdp;
  ASSERT_EQ(sdp.media.size(), 9u);
  // The answer has one section per offered section, in the same order and with the same mid, even
  // for those it rejects.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(sdp.media[i].mid, std::to_string(i));
  // Section 8 is rejected, so its mid must not appear in the bundle group.
  EXPECT_EQ(*sdp.BundleGroup(), (std::vector<std::string>{"BUNDLE", "0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(sdp.origin, "- 42 7 IN IP4 127.0.0.1");

  struct Want {
    Direction direction;
    std::vector<uint8_t> pts;
  };
  // The direction combines the offer with our tracks. Only sections 0 and 1 have a track, and we
  // receive on 0, 6 and 7. Retransmission and parity payload types appear here as separate
  // entries. The table stops at 7 because the rejected section is checked below.
  std::vector<Want> want = {
      {Direction::sendrecv, {111}},          {Direction::sendonly, {106, 107, 118}},
      {Direction::inactive, {106, 107, 118}}, {Direction::inactive, {106, 107, 118}},
      {Direction::inactive, {111}},          {Direction::inactive, {106, 107}},
      {Direction::recvonly, {111}},          {Direction::recvonly, {102, 103, 118}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sdp.media[i].direction, want[i].direction) << i;
    EXPECT_EQ(PayloadTypes(sdp.media[i]), want[i].pts) << i;
    EXPECT_EQ(sdp.media[i].ice_ufrag, "OurU") << i;
    EXPECT_EQ(sdp.media[i].setup, SetupRole::active) << i;
    EXPECT_TRUE(sdp.media[i].rtcp_mux) << i;
  }
  EXPECT_EQ(sdp.media[8].port, 0) << "the data channel is rejected";
  EXPECT_TRUE(a->media[8].rejected);

  // Our streams: msid and ssrc lines only where we send.
  EXPECT_EQ(sdp.media[0].msid_stream, "mic");
  ASSERT_EQ(sdp.media[0].ssrcs.size(), 1u);
  EXPECT_EQ(sdp.media[0].ssrcs[0].ssrc, 1000u);
  EXPECT_EQ(sdp.media[0].ssrcs[0].cname, "orvy-cname");
  EXPECT_EQ(sdp.media[1].ssrcs[0].ssrc, 2000u);
  EXPECT_TRUE(sdp.media[6].ssrcs.empty());
  // The negotiated result names the track on the section that sends it and leaves it empty
  // elsewhere.
  EXPECT_EQ(a->media[1].track->ssrc, 2000u);
  EXPECT_FALSE(a->media[2].track);

  // Extensions: the registered ones with the offer's ids; abs-send-time is not ours.
  EXPECT_EQ(a->media[1].ExtensionId(kTransportCcUri), 3);
  EXPECT_EQ(a->media[1].ExtensionId(kMidUri), 4);
  EXPECT_EQ(a->media[1].ExtensionId(kRidUri), 10);
  // Zero stands for "not negotiated", which works because no extension can have id 0.
  EXPECT_EQ(a->media[1].ExtensionId("http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"), 0);
  EXPECT_EQ(a->media[0].ExtensionId(kMidUri), 0) << "mid is registered for video only";

  // Codecs: rtx folded into its codec, parity kept, feedback intersected.
  const NegotiatedCodec* h264 = a->media[1].FindCodec("video/H264");
  // The negotiated list has one entry per real codec with its rtx number inside, so 106 and 107,
  // two codecs in the SDP section, are one here.
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->codec.payload_type, 106);
  EXPECT_EQ(h264->rtx_payload_type, 107);
  EXPECT_EQ(h264->codec.feedback, (std::vector<RtcpFeedback>{
                                      {"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}, {"transport-cc", ""}}));
  const NegotiatedCodec* parity = a->media[7].FindCodec(kParityMimeType);
  ASSERT_NE(parity, nullptr);
  EXPECT_EQ(parity->codec.payload_type, kParityPayloadType);

  // What the server sends to us.
  EXPECT_EQ(a->media[7].remote_ssrc_groups.size(), 1u);
  EXPECT_EQ(a->media[7].remote_msid_stream, "814306425711:screen");
  // The SSRCs the server announces are kept per section, apart from our own in the SDP.
  EXPECT_EQ(a->media[6].remote_ssrcs[0].ssrc, 1111111111u);

  // The transport: ICE-lite server, credentials and fingerprint from the session level,
  // its candidates; ours only in the first section.
  EXPECT_TRUE(a->remote_ice_lite);
  // The offer gives its credentials once at session level, and the answer result exposes them once
  // for the whole bundled transport.
  EXPECT_EQ(a->remote_ice_ufrag, "SfuUfragAbCdEfGh");
  EXPECT_EQ(a->remote_candidates.size(), 2u);
  EXPECT_TRUE(a->remote_end_of_candidates);
  EXPECT_EQ(a->dtls_role, SetupRole::active);
  EXPECT_EQ(sdp.media[0].candidates.size(), 1u);
  EXPECT_TRUE(sdp.media[1].candidates.empty());
}

TEST(SdpAnswer, AnswersAiortc) {
  // The empty second entry is why the video section below comes out as recvonly.
  auto a = AnswerTo("aiortc_offer.sdp", {Track(MediaKind::audio, "mic", 1), std::nullopt});
  ASSERT_TRUE(a.ok()) << a.error().text();
  ExpectWellFormed(*a);
  EXPECT_EQ(a->sdp.media[0].direction, Direction::sendrecv);
  EXPECT_EQ(PayloadTypes(a->sdp.media[0]), (std::vector<uint8_t>{96, 0, 8}));
  EXPECT_EQ(a->sdp.media[1].direction, Direction::recvonly);
  // VP8 and both H.264 profiles, each with its retransmission entry.
  EXPECT_EQ(PayloadTypes(a->sdp.media[1]), (std::vector<uint8_t>{97, 98, 99, 100, 101, 102}));
  // The two lists are indexed differently. The negotiated codecs are 97, 99 and 101 with rtx
  // folded in, so index 1 is 99. The SDP list keeps rtx entries, so index 3 is payload type 100,
  // which points back to 99.
  EXPECT_EQ(a->media[1].codecs[1].rtx_payload_type, 100);
  EXPECT_EQ(a->sdp.media[1].codecs[3].fmtp, "apt=99");
  EXPECT_EQ(a->remote_candidates.size(), 2u);
  EXPECT_EQ(a->remote_ice_ufrag, "MtL2");
}

TEST(SdpAnswer, AnswersChromium) {
  auto a = AnswerTo("chromium_offer.sdp", {Track(MediaKind::audio, "s", 1), Track(MediaKind::video, "s", 2)});
  ASSERT_TRUE(a.ok()) << a.error().text();
  ExpectWellFormed(*a);
  const auto& m = a->sdp.media;
  EXPECT_TRUE(a->sdp.extmap_allow_mixed);
  // Audio: Opus and the three table codecs; RED, CN and telephone-event are not ours.
  EXPECT_EQ(PayloadTypes(m[0]), (std::vector<uint8_t>{111, 9, 0, 8}));
  // Video: no RED, ULPFEC, FlexFEC, High 4:4:4, nor the rtx of RED.
  for (uint8_t pt : PayloadTypes(m[1])) {
    // The number was just read from this same section, so the lookup finds a codec.
    const SdpCodec* c = m[1].FindCodec(pt);
    EXPECT_NE(c->name, "red");
    EXPECT_NE(c->name, "ulpfec");
    EXPECT_NE(c->fmtp, "apt=118");
  }
  EXPECT_NE(a->media[1].FindCodec("video/H264"), nullptr);
  // In this offer 118 belongs to RED, although our parity codec is answered as 118 elsewhere. The
  // match must go by codec and not by number.
  EXPECT_EQ(a->media[1].FindCodec(kParityMimeType), nullptr) << "not offered";
  EXPECT_EQ(m[1].direction, Direction::sendrecv);
  // No track was given for this section, so the answer can't offer to send on it.
  EXPECT_EQ(m[2].direction, Direction::inactive);
  EXPECT_EQ(m[3].port, 0);
  EXPECT_EQ(*a->sdp.BundleGroup(), (std::vector<std::string>{"BUNDLE", "0", "1", "2"}));
  EXPECT_EQ(a->media[1].ExtensionId(kTransportCcUri), 3);
}

// A payload type written with leading zeros is the same number: the answer names it
// once, in its plain form, and reads back.
TEST(SdpAnswer, PaddedPayloadTypesAreAnsweredOnce) {
  auto a = AnswerTo("padded_formats_offer.sdp", {std::nullopt});
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_FALSE(a->media[0].rejected);
  // Formats hold the text of the m-line and codecs hold numbers. Both are checked, since a padded
  // "0102" would look right as a number but still show up in the text.
  EXPECT_EQ(a->sdp.media[0].formats, (std::vector<std::string>{"102", "103"}));
  EXPECT_EQ(PayloadTypes(a->sdp.media[0]), (std::vector<uint8_t>{102, 103}));
  ExpectWellFormed(*a);
}

TEST(SdpAnswer, RejectsSectionsItCannotCarry) {
  const std::string head =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuv\r\na=fingerprint:sha-256 AA:BB\r\n";
  // This section is valid in each case, so the answer as a whole succeeds and the effect of the
  // second section can be seen alone.
  const std::string good = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
  struct Case {
    const char* name;
    std::string section;
  };
  // Each row breaks one condition. In "not bundled" the mid 9 is missing from the group, and in
  // "only rtx" the retransmission points to 96, which isn't offered.
  std::vector<Case> cases = {
      {"no rtcp-mux", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"plain RTP", "m=audio 9 RTP/AVP 111\r\na=mid:1\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"TCP", "m=audio 9 TCP/DTLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"port zero", "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"not bundled", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:9\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"no shared codec", "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtcp-mux\r\na=rtpmap:96 iLBC/8000\r\n"},
      {"only rtx", "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:1\r\na=rtcp-mux\r\na=rtpmap:97 rtx/90000\r\n"
                   "a=fmtp:97 apt=96\r\n"},
      {"other media", "m=text 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:1\r\na=rtcp-mux\r\na=rtpmap:98 t140/1000\r\n"},
  };
  for (const Case& c : cases) {
    auto offer = SessionDescription::Parse(head + good + c.section);
    ASSERT_TRUE(offer.ok()) << c.name << ": " << offer.error().text();
    auto a = BuildAnswer(*offer, EngineRegistry(), Local(), {}, 1, 1);
    // An unusable section isn't an error. It is answered with port 0 and left out of the bundle,
    // so the other section can still connect.
    ASSERT_TRUE(a.ok()) << c.name;
    EXPECT_FALSE(a->media[0].rejected) << c.name;
    EXPECT_TRUE(a->media[1].rejected) << c.name;
    EXPECT_EQ(a->sdp.media[1].port, 0) << c.name;
    EXPECT_EQ(*a->sdp.BundleGroup(), (std::vector<std::string>{"BUNDLE", "0"})) << c.name;
    ExpectWellFormed(*a);
  }
}

TEST(SdpAnswer, TransportRulesAndErrors) {
  // Takes the attributes at two levels, so that a row can put the same credentials before the
  // m-line or inside its section.
  auto offer_with = [](const std::string& session, const std::string& media) {
    return SessionDescription::Parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n" + session +
                                     "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtcp-mux\r\n"
                                     "a=rtpmap:111 opus/48000/2\r\n" + media);
  };
  const std::string ice = "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n";
  const std::string fp = "a=fingerprint:sha-256 AA:BB\r\n";
  struct Case {
    const char* name;
    std::string session, media;
    std::optional<SetupRole> role;  // none: the answer fails
  };
  // Our role is the opposite of the offerer's, and active when the offer leaves the choice open
  // with actpass. A missing setup line counts as active, so we become passive. With holdconn
  // nobody would start the handshake, so no answer can be made.
  std::vector<Case> cases = {
      {"actpass", ice + fp, "a=setup:actpass\r\n", SetupRole::active},
      {"offerer passive", ice + fp, "a=setup:passive\r\n", SetupRole::active},
      {"offerer active", ice + fp, "a=setup:active\r\n", SetupRole::passive},
      {"no setup means active", ice + fp, "", SetupRole::passive},
      {"holdconn", ice + fp, "a=setup:holdconn\r\n", std::nullopt},
      {"no fingerprint", ice, "", std::nullopt},
      {"no credentials", fp, "", std::nullopt},
      {"credentials in the section", fp, ice, SetupRole::passive},
  };
  for (const Case& c : cases) {
    auto offer = offer_with(c.session, c.media);
    ASSERT_TRUE(offer.ok()) << c.name;
    auto a = BuildAnswer(*offer, EngineRegistry(), Local(), {}, 1, 1);
    EXPECT_EQ(a.ok(), c.role.has_value()) << c.name;
    if (a.ok() && c.role) {
      EXPECT_EQ(a->dtls_role, *c.role) << c.name;
      // The role we act on and the role we announce must agree, or both ends would wait or both
      // would start.
      EXPECT_EQ(a->sdp.media[0].setup, *c.role) << c.name;
    }
  }
  auto offer = offer_with(ice + fp, "");
  // A video track placed on an audio m-line fails the whole answer instead of being skipped.
  std::vector<std::optional<LocalTrack>> wrong = {Track(MediaKind::video, "v", 1)};
  EXPECT_FALSE(BuildAnswer(*offer, EngineRegistry(), Local(), wrong, 1, 1).ok());
}

TEST(SdpAnswer, WithoutBundleOnlyTheFirstSectionIsTaken) {
  auto offer = SessionDescription::Parse(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
      "a=fingerprint:sha-256 AA:BB\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:b\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n");
  ASSERT_TRUE(offer.ok());
  auto a = BuildAnswer(*offer, EngineRegistry(), Local(), {}, 1, 1);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->media[0].rejected);
  // Without a group the second section would need a transport of its own, and the answer carries
  // only one.
  EXPECT_TRUE(a->media[1].rejected);
}

// Cuts the nine-section fixture down to its first sections and can alter section 6, so that
// successive offers differ in known places. Pass at most 9, because resize would otherwise append
// blank sections.
std::string ServiceOffer(int sections, const std::string& direction_of_6 = "sendonly", uint32_t ssrc_of_6 = 1111111111) {
  auto d = *SessionDescription::Parse(Fixture("service_offer.sdp"));
  d.media.resize(size_t(sections));
  auto& g = d.groups[0];
  // The group's first entry is the word BUNDLE, so it is one longer than the list of mids.
  g.resize(size_t(sections) + 1);
  if (sections > 6) {
    // Any text other than "sendonly" makes the section inactive.
    d.media[6].direction = direction_of_6 == "sendonly" ? Direction::sendonly : Direction::inactive;
    d.media[6].ssrcs[0].ssrc = ssrc_of_6;
  }
  return d.ToString();
}

TEST(Negotiator, ReOffersAddSectionsAndChangeDirectionsAndStreams) {
  Negotiator n(99);
  MediaRegistry r = EngineRegistry();
  std::vector<std::optional<LocalTrack>> tracks = {Track(MediaKind::audio, "mic", 5)};

  auto first = n.SetRemoteOffer(ServiceOffer(5));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->initial);
  EXPECT_EQ(first->media.size(), 5u);
  auto a1 = n.CreateAnswer(r, Local(), tracks);
  ASSERT_TRUE(a1.ok());
  // The session id given to the constructor stays the same, while the version starts at 1 and
  // rises with each answer. The next answer must therefore carry 2.
  EXPECT_EQ(a1->sdp.origin, "- 99 1 IN IP4 127.0.0.1");

  // Three more sections: a remote voice and screen, and the data channel.
  auto second = n.SetRemoteOffer(ServiceOffer(9));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->initial);
  EXPECT_FALSE(second->ice_restart);
  // Only differences are reported: sections 5 to 8 are new, and the first five are unchanged and
  // not listed.
  ASSERT_EQ(second->media.size(), 4u);
  EXPECT_EQ(second->media[0].index, 5u);
  EXPECT_TRUE(second->media[0].added);
  auto a2 = n.CreateAnswer(r, Local(), tracks);
  ASSERT_TRUE(a2.ok());
  EXPECT_EQ(a2->sdp.origin, "- 99 2 IN IP4 127.0.0.1");
  // Section 0 must keep its direction when later sections are added.
  EXPECT_EQ(a2->media[0].direction, Direction::sendrecv);

  // The remote voice pauses, then comes back as a new stream.
  auto third = n.SetRemoteOffer(ServiceOffer(9, "inactive"));
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(third->media.size(), 1u);
  EXPECT_EQ(third->media[0].index, 6u);
  EXPECT_TRUE(third->media[0].direction_changed);
  // Answering stores the result, so current_answer now shows the pause on our side too.
  ASSERT_TRUE(n.CreateAnswer(r, Local(), tracks).ok());
  EXPECT_EQ(n.current_answer()->media[6].direction, Direction::inactive);
  auto fourth = n.SetRemoteOffer(ServiceOffer(9, "sendonly", 3333));
  ASSERT_TRUE(fourth.ok());
  ASSERT_EQ(fourth->media.size(), 1u);
  EXPECT_TRUE(fourth->media[0].direction_changed);
  // The section returns with another SSRC, so both flags are set on one entry. The SSRC flag is
  // what tells a new stream from a resumed one.
  EXPECT_TRUE(fourth->media[0].remote_ssrcs_changed);
}

TEST(Negotiator, RefusesReOffersThatRemoveOrReorder) {
  Negotiator n(1);
  MediaRegistry r = EngineRegistry();
  ASSERT_TRUE(n.SetRemoteOffer(ServiceOffer(9)).ok());
  // The answer matters to this test: it rejects section 8, and a rejected section may later be
  // reused under another mid.
  ASSERT_TRUE(n.CreateAnswer(r, Local(), {}).ok());

  EXPECT_FALSE(n.SetRemoteOffer(ServiceOffer(8)).ok()) << "a section removed";
  auto swapped = *SessionDescription::Parse(ServiceOffer(9));
  // Sections 0 and 4 are both audio, so the kinds still match and only the changed order of mids
  // can cause the refusal.
  std::swap(swapped.media[0].mid, swapped.media[4].mid);
  EXPECT_FALSE(n.SetRemoteOffer(swapped.ToString()).ok()) << "mids moved";
  auto changed_kind = *SessionDescription::Parse(ServiceOffer(9));
  changed_kind.media[4].kind = "video";
  EXPECT_FALSE(n.SetRemoteOffer(changed_kind.ToString()).ok());
  EXPECT_FALSE(n.SetRemoteOffer("v=0\r\ngarbage").ok());
  // Nothing of the refused offers stuck.
  EXPECT_EQ(n.remote_offer()->media.size(), 9u);

  // The rejected data channel may come back under a new mid.
  auto recycled = *SessionDescription::Parse(ServiceOffer(9));
  recycled.media[8].mid = "9";
  // Index 9 is the entry for mid 8, since index 0 holds BUNDLE. The section and the group must
  // change together.
  recycled.groups[0][9] = "9";
  auto changes = n.SetRemoteOffer(recycled.ToString());
  ASSERT_TRUE(changes.ok()) << changes.error().text();
  ASSERT_EQ(changes->media.size(), 1u);
  // A reused slot counts as an added section, not as a change to the old one.
  EXPECT_TRUE(changes->media[0].added);

  auto restart = *SessionDescription::Parse(ServiceOffer(9));
  // A new ufrag is enough to signal an ICE restart, even though the password stays the same.
  restart.ice_ufrag = "OtherUfrag";
  auto c = n.SetRemoteOffer(restart.ToString());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->ice_restart);
}

}  // namespace
}  // namespace orvy::rtc
