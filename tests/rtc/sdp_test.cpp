/*
 * Checks the session description parser and writer, the ICE candidate parser and the codec
 * registry, using offers loaded from fixture files and short texts built in place. A parse returns
 * a result that holds either the value or an error, and the error text is printed when a parse
 * that should succeed does not. Round-trip tests write a parsed value out, parse that text again
 * and compare the two, so a field lost on either side shows up as a difference. Malformed input
 * and codec matching are driven from tables, with the row's name or text printed on failure. Tests
 * that need a registry build their own, so registrations do not carry over from one to another.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include "rtc/media_registry.h"
#include "sdp_fixtures.h"

namespace orvy::rtc {
namespace {

using testing::Fixture;

// The ASSERT lines guard what follows them: the section count comes before indexing into media,
// and the null checks come before the pointers are read. EXPECT is enough for plain values, where
// a mismatch does not make the next line unsafe to run.
TEST(Sdp, ParsesChromiumOffer) {
  auto d = SessionDescription::Parse(Fixture("chromium_offer.sdp"));
  ASSERT_TRUE(d.ok()) << d.error().text();
  ASSERT_EQ(d->media.size(), 4u);
  ASSERT_NE(d->BundleGroup(), nullptr);
  EXPECT_EQ(*d->BundleGroup(), (std::vector<std::string>{"BUNDLE", "0", "1", "2", "3"}));
  EXPECT_TRUE(d->extmap_allow_mixed);
  const MediaSection& audio = d->media[0];
  EXPECT_EQ(audio.media_kind(), MediaKind::audio);
  EXPECT_EQ(audio.mid, "0");
  EXPECT_EQ(audio.direction, Direction::sendrecv);
  EXPECT_TRUE(audio.rtcp_mux && audio.rtcp_rsize);
  EXPECT_EQ(audio.ice_ufrag, "KuQt");
  ASSERT_TRUE(audio.fingerprint);
  EXPECT_EQ(audio.fingerprint->algorithm, "sha-256");
  // The fingerprint is held as decoded bytes, not as hex text with colons: a SHA-256 digest is 32
  // bytes.
  EXPECT_EQ(audio.fingerprint->value.size(), 32u);
  EXPECT_EQ(audio.setup, SetupRole::actpass);
  const SdpCodec* opus = audio.FindCodec(111);
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->name, "opus");
  EXPECT_EQ(opus->channels, 2);
  EXPECT_EQ(opus->fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(opus->feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
  EXPECT_EQ(audio.candidates.size(), 2u);
  EXPECT_EQ(audio.ssrcs.size(), 1u);
  EXPECT_EQ(audio.ssrcs[0].cname, "QFgNNO6s0Tp2YN3O");
  EXPECT_FALSE(audio.msid_stream.empty());

  const MediaSection& video = d->media[1];
  // Each payload type on the media line must have ended up with one codec entry, so the two lists
  // have equal length.
  EXPECT_EQ(video.codecs.size(), video.formats.size());
  const SdpCodec* h264 = video.FindCodec(102);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->feedback.size(), 5u);
  EXPECT_EQ(video.ssrc_groups.size(), 1u);
  // The section's SSRC group ties a media stream to its retransmission stream. Only the media SSRC
  // counts as primary, and the other one is reached through it.
  EXPECT_EQ(video.PrimarySsrcs(), std::vector<uint32_t>{2567810079u});
  EXPECT_EQ(video.RtxSsrcFor(2567810079u), 2620532242u);
  EXPECT_EQ(d->media[2].direction, Direction::recvonly);
  // media_kind() is empty for a section that is neither audio nor video. Its formats stay as plain
  // strings, because a data channel section names a protocol there instead of payload type
  // numbers.
  EXPECT_FALSE(d->media[3].media_kind());
  EXPECT_EQ(d->media[3].formats, std::vector<std::string>{"webrtc-datachannel"});
}

TEST(Sdp, ParsesServiceOfferWithSessionLevelTransport) {
  auto d = SessionDescription::Parse(Fixture("service_offer.sdp"));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_TRUE(d->ice_lite);
  // The ufrag and fingerprint are asked of the description, with the section as argument, so that
  // a value given once for the whole session also answers for a section without its own.
  EXPECT_EQ(d->IceUfrag(d->media[3]), "SfuUfragAbCdEfGh");
  EXPECT_TRUE(d->FingerprintOf(d->media[5]));
  EXPECT_EQ(d->media[0].candidates.size(), 2u);
  EXPECT_TRUE(d->media[0].end_of_candidates);
  EXPECT_EQ(d->media[7].msid_stream, "814306425711:screen");
  EXPECT_EQ(d->media[7].FindCodec(118)->name, "x-orvy-fec");
}

// Two checks are needed. Comparing the parsed values shows that writing lost nothing the model
// holds, and comparing the texts shows that the written form is stable: writing it a second time
// gives the same bytes. The text is not compared with the fixture itself, since the writer may
// order or format lines differently.
TEST(Sdp, WriteAndParseAgainKeepEverything) {
  for (const char* name : {"chromium_offer.sdp", "aiortc_offer.sdp", "service_offer.sdp"}) {
    auto d = SessionDescription::Parse(Fixture(name));
    ASSERT_TRUE(d.ok()) << name << ": " << d.error().text();
    std::string text = d->ToString();
    auto again = SessionDescription::Parse(text);
    ASSERT_TRUE(again.ok()) << name << ": " << again.error().text();
    EXPECT_EQ(*again, *d) << name;
    EXPECT_EQ(again->ToString(), text) << name;
  }
}

TEST(Sdp, StaticPayloadTypesNeedNoRtpmap) {
  // Payload types 0, 8 and 9 have fixed meanings, so they get names without an rtpmap line. The
  // feedback line uses the wildcard instead of a payload type.
  auto d = SessionDescription::Parse(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/SAVPF 0 8 9 13\r\na=rtcp-fb:* nack\r\n");
  ASSERT_TRUE(d.ok()) << d.error().text();
  const auto& c = d->media[0].codecs;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].name, "PCMU");
  EXPECT_EQ(c[1].name, "PCMA");
  EXPECT_EQ(c[2].name, "G722");
  EXPECT_EQ(c[3].name, "");  // unknown without rtpmap: matches nothing
  // The wildcard feedback reaches even the codec that has no name.
  EXPECT_EQ(c[3].feedback, (std::vector<RtcpFeedback>{{"nack", ""}}));
}

// The rows that start from head add one flaw to a valid opening, so the rejection comes from that
// flaw. The first few rows leave head out because they break the opening lines themselves.
TEST(Sdp, RejectsMalformedDescriptions) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  std::string many_sections = head;
  // The <= makes one section more than the limit, the smallest count that must fail.
  for (size_t i = 0; i <= kMaxMediaSections; ++i) many_sections += audio;
  std::string many_ssrcs = head + audio;
  // SSRC values start at 1 and are distinct, so 65 separate sources are declared in one section.
  for (int i = 0; i < 65; ++i) many_ssrcs += "a=ssrc:" + std::to_string(i + 1) + " cname:x\r\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // Payload types are compared as numbers, not as text: 102 and 0102 are the same type and count
  // as a repeat. The long line is "a=x:" plus kMaxSdpLine characters, four over the limit, and the
  // large text is head plus kMaxSdpSize newlines.
  std::vector<Case> cases = {
      {"empty", ""},
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\n"},
      {"version 1", "v=1\r\n"},
      {"no origin", "v=0\r\ns=-\r\n"},
      {"short origin", "v=0\r\no=- 1 1\r\n"},
      {"line without =", head + "garbage\r\n"},
      {"upper-case type", head + "A=foo\r\n"},
      {"control character", head + "a=foo:b\x01r\r\n"},
      {"line too long", head + "a=x:" + std::string(kMaxSdpLine, 'y') + "\r\n"},
      {"too large", head + std::string(kMaxSdpSize, '\n')},
      {"too many sections", many_sections},
      {"too many ssrcs", many_ssrcs},
      {"media line short", head + "m=audio 9\r\n"},
      {"port", head + "m=audio 99999 RTP/SAVPF 0\r\n"},
      {"payload type", head + "m=audio 9 RTP/SAVPF 128\r\n"},
      {"payload type twice", head + "m=audio 9 RTP/SAVPF 0 0\r\n"},
      {"payload type twice, once with a leading zero", head + "m=video 9 UDP/TLS/RTP/SAVPF 102 0102\r\n"},
      {"payload type twice, both with leading zeros", head + "m=video 9 UDP/TLS/RTP/SAVPF 00102 0102\r\n"},
      {"rtpmap twice", head + audio + "a=rtpmap:111 opus/48000/2\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"rtpmap clock", head + audio + "a=rtpmap:111 opus/fast\r\n"},
      {"extmap id", head + audio + "a=extmap:0 urn:x\r\n"},
      {"extmap id twice", head + audio + "a=extmap:3 urn:x\r\na=extmap:3 urn:y\r\n"},
      {"extmap direction", head + audio + "a=extmap:3/sideways urn:x\r\n"},
      {"short ufrag", head + "a=ice-ufrag:ab\r\n"},
      {"short pwd", head + "a=ice-pwd:abc\r\n"},
      {"ufrag characters", head + "a=ice-ufrag:ab$d\r\n"},
      {"fingerprint hex", head + "a=fingerprint:sha-256 GG:00\r\n"},
      {"fingerprint gaps", head + "a=fingerprint:sha-256 AA::BB\r\n"},
      {"setup", head + "a=setup:sometimes\r\n"},
      {"mid", head + audio + "a=mid:a b\r\n"},
      {"ssrc", head + audio + "a=ssrc:x cname:y\r\n"},
      {"ssrc-group member", head + audio + "a=ssrc-group:FID 1 x\r\n"},
      {"candidate", head + audio + "a=candidate:1 1 udp 1 300.0.0.1 9 typ host\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SessionDescription::Parse(c.text).ok()) << c.name;
  }
}

// The rows cover IPv4, IPv6 and .local host names, input with and without the "a=" prefix, and
// trailing name and value pairs. Each candidate must also survive being written and parsed again.
TEST(IceCandidate, ParsesAndWritesBack) {
  struct Case {
    std::string text;
    std::string address;
    std::string type;
    uint16_t port;
  };
  std::vector<Case> cases = {
      {"candidate:1 1 udp 2130706431 203.0.113.7 50000 typ host", "203.0.113.7", "host", 50000},
      {"a=candidate:2 1 UDP 2130706431 2001:db8::7 9 typ host generation 0", "2001:db8::7", "host", 9},
      {"candidate:1722667193 1 udp 2113937151 4eac9045-cfe4-4504-90e1-8592787c05fd.local 35577 typ host "
       "generation 0 network-cost 999",
       "4eac9045-cfe4-4504-90e1-8592787c05fd.local", "host", 35577},
      {"candidate:3 1 udp 1694498815 198.51.100.1 61000 typ srflx raddr 10.0.0.2 rport 50000", "198.51.100.1",
       "srflx", 61000},
      {"candidate:4 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active", "10.0.0.2", "host", 9},
  };
  for (const Case& c : cases) {
    auto cand = IceCandidate::Parse(c.text);
    ASSERT_TRUE(cand.ok()) << c.text << ": " << cand.error().text();
    EXPECT_EQ(cand->address, c.address);
    EXPECT_EQ(cand->type, c.type);
    EXPECT_EQ(cand->port, c.port);
    auto again = IceCandidate::Parse(cand->ToString());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *cand);
  }
  // Index 3 is the srflx row, the one with raddr and rport. These fields are checked apart from
  // the loop because the other rows have none.
  auto srflx = IceCandidate::Parse(cases[3].text);
  EXPECT_EQ(srflx->related_address, "10.0.0.2");
  EXPECT_EQ(srflx->related_port, 50000);
  // The row spells the transport "UDP"; the parser stores it in lower case.
  EXPECT_EQ(IceCandidate::Parse(cases[1].text)->transport, "udp");
}

// The longest candidate that parses, with or without its name in front, parses again as
// written back.
TEST(IceCandidate, TheLongestCandidateStillParsesOnceWritten) {
  const std::string head = "1 1 udp 1 ";
  const std::string tail = " 9 typ host";
  const std::string host(253, 'h');  // the longest host name
  std::string body = head + host + tail + " x ";
  // The extension value pads the body to exactly 1024 characters: 10 for head, 253 for the host,
  // 11 for tail and 3 for " x " make 277, so 747 are added.
  body += std::string(1024 - body.size(), 'v');
  ASSERT_EQ(body.size(), 1024u);
  // The prefix and the line ending do not count towards the length limit. If they did, the writer
  // could turn an accepted candidate into one that the parser refuses.
  for (const std::string& text : {body, "candidate:" + body, "a=candidate:" + body + "\r\n"}) {
    auto cand = IceCandidate::Parse(text);
    ASSERT_TRUE(cand.ok()) << cand.error().text();
    auto again = IceCandidate::Parse(cand->ToString());
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, *cand);
  }
  // One character more, 1025 in the body, is over the limit.
  EXPECT_FALSE(IceCandidate::Parse("candidate:" + body + "v").ok());
}

// Several rows sit just outside a range: component 0 and 257 around 1 to 256, priority 4294967296
// just past 32 bits, and port 65536 just past 16 bits. The row ending in "generation" has an
// extension name with no value.
TEST(IceCandidate, RejectsMalformedCandidates) {
  for (const char* text : {
           "",
           "candidate:1 1 udp 1 10.0.0.1 9 typ",
           "candidate:1 1 udp 1 10.0.0.1 9 kind host",
           "candidate:1 0 udp 1 10.0.0.1 9 typ host",
           "candidate:1 257 udp 1 10.0.0.1 9 typ host",
           "candidate:1 1 udp 4294967296 10.0.0.1 9 typ host",
           "candidate:1 1 udp 1 10.0.0.1 65536 typ host",
           "candidate:1 1 udp 1 10.0.0.1/8 9 typ host",
           "candidate:1 1 udp 1 host_name 9 typ host",
           "candidate:$ 1 udp 1 10.0.0.1 9 typ host",
           "candidate:1 1 udp 1 10.0.0.1 9 typ host generation",
           "candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr 1..2:3 rport 5",
       }) {
    EXPECT_FALSE(IceCandidate::Parse(text).ok()) << text;
  }
  EXPECT_FALSE(IceCandidate::Parse("candidate:1 1 udp 1 10.0.0.1 9 typ host " + std::string(1100, 'x')).ok());
}

// An H.264 match needs the same packetization mode and the same profile, while the level is
// ignored. In profile-level-id the last two hex digits are the level, so 42e01f and 42e034 both
// give 106. The middle pair holds constraint flags, which is why 42e01f and 42001f land on
// different payload types.
TEST(MediaRegistry, MatchesH264ByModeAndProfile) {
  MediaRegistry r;
  ASSERT_TRUE(r.RegisterDefaultCodecs().ok());
  struct Case {
    const char* fmtp;
    int want_pt;  // -1: no match
  };
  std::vector<Case> cases = {
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 106},
      {"packetization-mode=1;profile-level-id=42e034", 106},  // level differs: same profile
      {"packetization-mode=1;profile-level-id=42c01f", 106},  // constrained baseline again
      {"packetization-mode=1;profile-level-id=42001f", 102},
      {"packetization-mode=0;profile-level-id=42001f", 104},
      {"profile-level-id=42001f", 104},                       // mode 0 when absent
      {"packetization-mode=1;profile-level-id=4d001f", 127},
      {"packetization-mode=1;profile-level-id=64001f", 112},
      {"packetization-mode=1;profile-level-id=f4001f", -1},   // High 4:4:4 not registered
      {"packetization-mode=2;profile-level-id=42e01f", -1},
      {"packetization-mode=1;profile-level-id=zz", -1},
      {"packetization-mode=1", -1},                           // default profile 42000a: baseline, mode 1
  };
  // This sets the value the last row is checked against. With no profile-level-id the default is
  // baseline, and in mode 1 that is the same entry as 42001f, payload type 102.
  cases.back().want_pt = 102;
  for (const Case& c : cases) {
    const RegisteredCodec* m = r.Match(MediaKind::video, "video/h264", 90000, 0, c.fmtp);
    EXPECT_EQ(m ? int(m->payload_type) : -1, c.want_pt) << c.fmtp;
  }
  // Codec names match without regard to case, but clock rate and channel count must be equal.
  EXPECT_NE(r.Match(MediaKind::audio, "audio/OPUS", 48000, 2, ""), nullptr);
  EXPECT_EQ(r.Match(MediaKind::audio, "audio/opus", 48000, 1, ""), nullptr);
  EXPECT_EQ(r.Match(MediaKind::audio, "audio/opus", 8000, 2, ""), nullptr);
  EXPECT_NE(r.Match(MediaKind::video, "video/VP9", 90000, 0, "profile-id=2"), nullptr);
  EXPECT_EQ(r.Match(MediaKind::video, "video/VP9", 90000, 0, "profile-id=1"), nullptr);
  // The default set leaves this codec out; it matches only after its own registration call.
  EXPECT_EQ(r.Match(MediaKind::video, "video/x-orvy-fec", 90000, 0, ""), nullptr);
  ASSERT_TRUE(r.RegisterParityCodec().ok());
  EXPECT_NE(r.Match(MediaKind::video, "video/X-ORVY-FEC", 90000, 0, ""), nullptr);
}

// The calls build on one registry, so their order matters: the checks at the end index into
// codecs(). Repeating an identical registration succeeds without adding an entry, and refused ones
// add none, which leaves opus at 0, rtx at 1 and VP8 at 2.
TEST(MediaRegistry, RegistrationRules) {
  MediaRegistry r;
  EXPECT_TRUE(r.RegisterCodec(MediaKind::audio, {"audio/opus", 48000, 2, "", {}}, 111).ok());
  EXPECT_TRUE(r.RegisterCodec(MediaKind::audio, {"audio/opus", 48000, 2, "", {}}, 111).ok()) << "same again";
  EXPECT_FALSE(r.RegisterCodec(MediaKind::audio, {"audio/PCMU", 8000, 0, "", {}}, 111).ok());
  // The name's prefix must agree with the media kind passed in.
  EXPECT_FALSE(r.RegisterCodec(MediaKind::video, {"audio/opus", 48000, 2, "", {}}, 100).ok());
  EXPECT_FALSE(r.RegisterCodec(MediaKind::video, {"video/VP8", 90000, 0, "", {}}, 128).ok());
  EXPECT_FALSE(r.RegisterHeaderExtension(MediaKind::audio, "").ok());
  // The retransmission entry may come before the codec that its apt value points to.
  ASSERT_TRUE(r.RegisterCodec(MediaKind::video, {"video/rtx", 90000, 0, "apt=96", {}}, 97).ok());
  ASSERT_TRUE(r.RegisterCodec(MediaKind::video, {"video/VP8", 90000, 0, "", {{"nack", ""}}}, 96).ok());
  r.RegisterFeedback(MediaKind::video, {"transport-cc", ""});
  r.RegisterFeedback(MediaKind::video, {"nack", ""});
  // The codec's own feedback comes first, then what was registered for the whole kind. The "nack"
  // present in both appears once.
  EXPECT_EQ(r.FeedbackFor(r.codecs()[2]), (std::vector<RtcpFeedback>{{"nack", ""}, {"transport-cc", ""}}));
  EXPECT_TRUE(r.FeedbackFor(r.codecs()[1]).empty()) << "retransmission entries carry no feedback";
}

// Keys ignore case, and spaces around key and value are dropped. A key without "=" gives the same
// empty string as a missing key, so callers cannot tell the two apart.
TEST(MediaRegistry, FmtpValues) {
  EXPECT_EQ(FmtpValue("a=1; Packetization-Mode = 1 ;b", "packetization-mode"), "1");
  EXPECT_EQ(FmtpValue("apt=96", "apt"), "96");
  EXPECT_EQ(FmtpValue("apt", "apt"), "");
  EXPECT_EQ(FmtpValue("", "apt"), "");
}

}  // namespace
}  // namespace orvy::rtc
