/*
 * Plays the far end of a media connection. It builds an SDP offer from its own transport's ICE
 * credentials, fingerprint and candidates, takes the other side's answer to start that transport,
 * then sends and records RTP and RTCP. Offer comes before Answer, and candidates that arrive later
 * go through AddCandidate. The transport's callbacks store incoming datagrams raw; they are parsed
 * when a test asks for them.
 */
#include "fake_server.h"

#include "rtc/bytes.h"
#include "rtc/fingerprint.h"

namespace orvy::rtc::test {

FakeServer::FakeServer(std::shared_ptr<GlibLoop> loop, std::shared_ptr<DatagramTap> tap) {
  IceTransport::Options ice;
  ice.local_addresses = {"127.0.0.1"};
  ice.allow_loopback = true;
  ice.tap = std::move(tap);
  // Both receive handlers capture this and write to the recorders, so the object must stay where
  // it is while the transport runs. The recorders are destroyed before transport_, which is why
  // the destructor closes the transport first.
  auto made = DtlsSrtpTransport::Create(
      std::move(loop), ice,
      DtlsSrtpTransport::Handlers{
          .on_candidate = nullptr,
          .on_ice_state = nullptr,
          .on_dtls_state = nullptr,
          .on_rtp = [this](std::span<const uint8_t> d) { rtp_.Add({d.begin(), d.end()}); },
          .on_rtcp = [this](std::span<const uint8_t> d) { rtcp_.Add({d.begin(), d.end()}); },
      });
  EXPECT_TRUE(made.ok());
  transport_ = *made;
}

std::string FakeServer::Offer(const std::vector<OfferSection>& sections, int version) const {
  SessionDescription d;
  // The version is the third field of the origin line: a later offer raises it while the session
  // id 4242 stays the same.
  d.origin = "- 4242 " + std::to_string(version) + " IN IP4 127.0.0.1";
  std::vector<std::string> bundle = {"BUNDLE"};
  for (size_t i = 0; i < sections.size(); ++i) {
    const OfferSection& s = sections[i];
    MediaSection m;
    m.kind = std::string(MediaKindName(s.kind));
    m.mid = std::to_string(i);
    // The mid is the section's index, so two sections give the group BUNDLE 0 1.
    bundle.push_back(m.mid);
    m.direction = s.direction;
    m.rtcp_mux = true;
    m.rtcp_rsize = true;
    m.ice_ufrag = transport_->local_ice().ufrag;
    m.ice_pwd = transport_->local_ice().pwd;
    m.fingerprint = Fingerprint{"sha-256", *ParseFingerprint(transport_->local_fingerprint())};
    // With actpass the answerer picks its DTLS role; Answer below counts on it picking active.
    m.setup = SetupRole::actpass;
    std::vector<RtcpFeedback> fb = {{"transport-cc", ""}};
    if (s.kind == MediaKind::audio) {
      m.codecs.push_back({111, "opus", 48000, 2, "minptime=10;useinbandfec=1", fb});
    } else {
      fb.push_back({"nack", ""});
      fb.push_back({"nack", "pli"});
      m.codecs.push_back({102, "H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", fb});
      m.codecs.push_back({103, "rtx", 90000, 0, "apt=102", {}});
      if (s.parity) m.codecs.push_back({118, "x-orvy-fec", 90000, 0, "", {}});
    }
    for (const auto& c : m.codecs) m.formats.push_back(std::to_string(c.payload_type));
    m.extmaps.push_back({kTwccId, std::string(kTransportCcUri), "", ""});
    m.extmaps.push_back({kMidId, std::string(kMidUri), "", ""});
    m.msid_stream = s.msid_stream;
    m.msid_track = s.msid_track;
    for (uint32_t ssrc : s.ssrcs) m.ssrcs.push_back({ssrc, "server", s.msid_stream, s.msid_track});
    // Zero means no retransmission stream. Otherwise ssrcs must hold at least one entry, since
    // at(0) throws on an empty list.
    if (s.rtx_ssrc) {
      m.ssrcs.push_back({s.rtx_ssrc, "server", s.msid_stream, s.msid_track});
      m.ssrc_groups.push_back({"FID", {s.ssrcs.at(0), s.rtx_ssrc}});
    }
    // The bundled sections share one transport, so its candidates are listed once, in the first
    // section.
    if (i == 0) {
      for (const auto& c : transport_->local_candidates()) m.candidates.push_back(*IceCandidate::Parse(c));
    }
    d.media.push_back(std::move(m));
  }
  d.groups.push_back(bundle);
  return d.ToString();
}

void FakeServer::Answer(const std::string& sdp) {
  auto answer = SessionDescription::Parse(sdp);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  const MediaSection* tag = nullptr;
  // A port of 0 marks a rejected section, so the first accepted one supplies the credentials,
  // fingerprint and candidates.
  for (const auto& m : answer->media) {
    if (m.port != 0) {
      tag = &m;
      break;
    }
  }
  ASSERT_NE(tag, nullptr);
  RemoteTransport remote;
  remote.ice = {answer->IceUfrag(*tag), answer->IcePwd(*tag)};
  remote.ice_lite = true;  // so that the server takes the controlling role
  remote.role = DtlsRole::server;
  remote.fingerprint = *answer->FingerprintOf(*tag);
  ASSERT_TRUE(transport_->Start(remote).ok());
  transport_->BeginTrickle();
  for (const auto& c : tag->candidates) AddCandidate(c.ToString());
}

Status FakeServer::SendRtp(const RtpPacket& p) {
  auto bytes = p.Marshal();
  if (!bytes.ok()) return bytes.error();
  return transport_->SendRtp(*bytes);
}

Status FakeServer::SendRtcp(const std::vector<RtcpPacket>& batch) {
  auto bytes = MarshalRtcp(batch);
  if (!bytes.ok()) return bytes.error();
  return transport_->SendRtcp(*bytes);
}

std::vector<RtpPacket> FakeServer::Received() const {
  std::vector<RtpPacket> out;
  for (const auto& d : rtp_.Items()) {
    // A datagram that does not parse is skipped, so the result can be shorter than what was
    // recorded.
    if (auto p = RtpPacket::Parse(d); p.ok()) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<RtcpPacket> FakeServer::ReceivedRtcp() const {
  std::vector<RtcpPacket> out;
  for (const auto& d : rtcp_.Items()) {
    // One datagram may hold several RTCP packets; they are flattened into a single list in order.
    if (auto b = ParseRtcp(d); b.ok()) out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

RtpPacket ServerPacket(uint32_t ssrc, uint8_t pt, uint16_t seq, uint32_t ts, std::vector<uint8_t> payload,
                       std::optional<uint16_t> twcc) {
  RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.payload_type = pt;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.payload = std::move(payload);
  if (twcc) {
    uint8_t n[2];
    StoreU16(n, *twcc);
    (void)p.header.SetExtension(kTwccId, n);
  }
  return p;
}

}  // namespace orvy::rtc::test
