#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_server.h"
#include "rtc/bytes.h"
#include "rtc/default_chain.h"
#include "stub_estimator.h"

namespace orvy::rtc {
namespace {

using namespace test;
using namespace std::chrono_literals;

CodecCapability Opus() { return {"audio/opus", 48000, 2, "", {}}; }
CodecCapability H264() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
}

struct Seen {
  std::shared_ptr<TrackRemote> track;
  std::shared_ptr<RtpReceiver> receiver;
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerConnection::Options o = test::LoopbackOptions(loop_, estimator_);
    auto pc = PeerConnection::Create(std::move(o));
    ASSERT_TRUE(pc.ok()) << pc.error().text();
    pc_ = *pc;
    pc_->OnTrack([this](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver> r) { tracks_.Add({t, r}); });
    pc_->OnIceCandidate([this](const std::optional<CandidateInit>& c) {
      if (c) candidates_.Add(*c);
    });
    pc_->OnConnectionStateChange([this](PeerConnectionState s) { states_.Add(s); });
  }
  void TearDown() override { (void)pc_->Close(); }

  // Offer, answer and connect.
  void Connect(const std::vector<OfferSection>& sections, std::vector<std::shared_ptr<TrackLocal>> tracks = {}) {
    ASSERT_TRUE(pc_->SetRemoteDescription(server_.Offer(sections)).ok());
    for (auto& t : tracks) ASSERT_TRUE(pc_->AddTrack(t).ok());
    auto answer = pc_->CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    ASSERT_TRUE(pc_->SetLocalDescription(*answer).ok());
    server_.Answer(*answer);
    ASSERT_TRUE(WaitUntil([&] { return pc_->ConnectionState() == PeerConnectionState::connected; }));
    ASSERT_TRUE(WaitUntil([&] { return server_.Connected(); }));
  }

  // Sends until the first packet lands (the server's keys may be a moment ahead of ours).
  void SendFirst(const RtpPacket& p, size_t want_tracks) {
    ASSERT_TRUE(WaitUntil([&] {
      (void)server_.SendRtp(p);
      return tracks_.Size() >= want_tracks;
    }));
  }

  std::shared_ptr<GlibLoop> loop_ = GlibLoop::Start("pc-test");
  std::shared_ptr<DropOnce> server_tap_ = std::make_shared<DropOnce>();
  FakeServer server_{loop_, server_tap_};
  std::shared_ptr<StubEstimator> estimator_ = std::make_shared<StubEstimator>();
  // What the handlers saw, declared before the connection so that it outlives them.
  Recorder<Seen> tracks_;
  Recorder<CandidateInit> candidates_;
  Recorder<PeerConnectionState> states_;
  std::shared_ptr<PeerConnection> pc_;
};

TEST_F(PeerConnectionTest, AnswersAddsTracksInMlineOrderAndConnects) {
  auto mic = *LocalSampleTrack::Create(Opus(), "audio", "mic");
  auto cam = *LocalRtpTrack::Create(H264(), "cam", "camera");
  ASSERT_TRUE(pc_->SetRemoteDescription(server_.Offer({
                     {.kind = MediaKind::audio, .direction = Direction::sendrecv, .ssrcs = {1111}},
                     {.kind = MediaKind::video, .direction = Direction::sendonly, .ssrcs = {2222}},
                     {.kind = MediaKind::video, .direction = Direction::recvonly},
                     {.kind = MediaKind::video, .direction = Direction::recvonly},
                 }))
                  .ok());
  auto cam_sender = pc_->AddTrack(cam);
  auto mic_sender = pc_->AddTrack(mic);
  ASSERT_TRUE(cam_sender.ok() && mic_sender.ok());
  EXPECT_FALSE(pc_->AddTrack(cam).ok());
  auto ts = pc_->GetTransceivers();
  ASSERT_EQ(ts.size(), 4u);
  // The camera skips the m-line the server only sends on and takes the first free one.
  EXPECT_EQ(ts[2]->sender(), *cam_sender);
  EXPECT_EQ(ts[0]->sender(), *mic_sender);
  EXPECT_EQ(ts[1]->sender(), nullptr);
  EXPECT_EQ(ts[3]->sender(), nullptr);

  EXPECT_FALSE(pc_->SetLocalDescription("v=0").ok());
  auto answer = pc_->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  auto parsed = SessionDescription::Parse(*answer);
  ASSERT_TRUE(parsed.ok());
  std::vector<Direction> dirs;
  for (const auto& m : parsed->media) dirs.push_back(m.direction);
  EXPECT_EQ(dirs, (std::vector<Direction>{Direction::sendrecv, Direction::recvonly, Direction::sendonly,
                                          Direction::inactive}));
  ASSERT_TRUE(pc_->SetLocalDescription(*answer).ok());
  EXPECT_EQ(pc_->LocalDescription(), *answer);
  server_.Answer(*answer);
  ASSERT_TRUE(WaitUntil([&] { return pc_->ConnectionState() == PeerConnectionState::connected; }));
  EXPECT_EQ(states_.Items().front(), PeerConnectionState::connecting);
  EXPECT_EQ(pc_->IceConnectionState(), IceState::connected);
  // Our candidates trickle after the answer, for the bundle's first m-line.
  ASSERT_TRUE(WaitUntil([&] { return candidates_.Size() > 0; }));
  CandidateInit c = candidates_.Items()[0];
  EXPECT_TRUE(c.candidate.starts_with("candidate:"));
  EXPECT_EQ(c.sdp_mid, "0");
  EXPECT_EQ(c.sdp_mline_index, 0);
  // The estimator got both local streams, with their MIME types and the TWCC id.
  auto streams = estimator_->streams();
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) EXPECT_EQ(s.ExtensionId(kTransportCcUri), kTwccId);
}

TEST_F(PeerConnectionTest, SendsStampedMediaAndRoutesRtcpToItsSender) {
  auto mic = *LocalSampleTrack::Create(Opus(), "audio", "mic");
  auto cam = *LocalRtpTrack::Create(H264(), "cam", "camera");
  Connect({{.kind = MediaKind::audio, .direction = Direction::recvonly}, {.kind = MediaKind::video, .direction = Direction::recvonly}},
          {mic, cam});
  auto senders = pc_->GetSenders();
  ASSERT_EQ(senders.size(), 2u);
  uint32_t mic_ssrc = senders[0]->ssrc(), cam_ssrc = senders[1]->ssrc();

  std::vector<uint8_t> frame(40, 0x11);
  ASSERT_TRUE(WaitUntil([&] {
    (void)mic->WriteSample(frame, 20ms);
    return !server_.Received().empty();
  }));
  // Packet 102 is lost on its way: the resend is what the server gets.
  server_tap_->Arm(cam_ssrc, 102);
  for (uint16_t seq = 100; seq < 106; ++seq) {
    RtpHeader h;
    h.sequence_number = seq;
    h.timestamp = 9000;
    h.marker = seq == 105;
    ASSERT_TRUE(cam->WriteRtp(h, std::vector<uint8_t>{0x65, uint8_t(seq)}).ok());
  }
  auto video = [&] {
    std::vector<RtpPacket> out;
    for (auto& p : server_.Received()) {
      if (p.header.ssrc == cam_ssrc) out.push_back(p);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return video().size() == 5; }));
  auto first = video();
  EXPECT_EQ(first[0].header.payload_type, 102);
  // One transport-wide counter for the connection: numbers rise packet by packet.
  uint16_t a = LoadU16(first[0].header.GetExtension(kTwccId)->data());
  uint16_t b = LoadU16(first[1].header.GetExtension(kTwccId)->data());
  EXPECT_EQ(uint16_t(b - a), 1);

  // A NACK gets the same SSRC and sequence number again, with a new transport-wide number.
  GenericNack nack{1, cam_ssrc, GenericNack::PairsFor(std::vector<uint16_t>{102})};
  ASSERT_TRUE(server_.SendRtcp({nack}).ok());
  ASSERT_TRUE(WaitUntil([&] { return video().size() == 6; }));
  RtpPacket resent = video().back();
  EXPECT_EQ(resent.header.sequence_number, 102);
  EXPECT_EQ(resent.payload, (std::vector<uint8_t>{0x65, 102}));
  // A new transport-wide number: past the last one the first pass used.
  EXPECT_EQ(uint16_t(LoadU16(resent.header.GetExtension(kTwccId)->data()) -
                     LoadU16(first.back().header.GetExtension(kTwccId)->data())), 1);

  // RTCP reaches the senders it is about, and only those.
  ASSERT_TRUE(server_.SendRtcp({PictureLossIndication{1, cam_ssrc}}).ok());
  ReceiverReport rr{1, {{.ssrc = mic_ssrc, .fraction_lost = 26}}, {}};
  ASSERT_TRUE(server_.SendRtcp({rr}).ok());
  auto mic_rtcp = senders[0]->ReadRtcp(10s);
  ASSERT_TRUE(mic_rtcp.ok());
  ASSERT_EQ(mic_rtcp->size(), 1u);
  EXPECT_EQ(std::get<ReceiverReport>((*mic_rtcp)[0]).reports[0].fraction_lost, 26);
  bool saw_pli = false;
  while (!saw_pli) {
    auto batch = senders[1]->ReadRtcp(10s);
    ASSERT_TRUE(batch.ok());
    for (const auto& p : *batch) saw_pli = saw_pli || std::holds_alternative<PictureLossIndication>(p);
  }
  EXPECT_EQ(senders[0]->ReadRtcp(50ms).error().text(), kReadTimeout);
  EXPECT_GE(estimator_->batches.load(), 3u);
}

TEST_F(PeerConnectionTest, RemoteTracksRouteReadUnwrapRtxAndEnd) {
  Connect({{.kind = MediaKind::audio, .direction = Direction::sendonly, .ssrcs = {1111}, .msid_stream = "42", .msid_track = "voice"},
           {.kind = MediaKind::video, .direction = Direction::sendonly, .ssrcs = {2222}, .rtx_ssrc = 2223,
            .msid_stream = "42:screen", .msid_track = "screen", .parity = true}});
  SendFirst(ServerPacket(1111, 111, 7, 960, {1, 2, 3}, 1), 1);
  Seen voice = tracks_.Items()[0];
  EXPECT_EQ(voice.track->stream_id(), "42");
  EXPECT_EQ(voice.track->kind(), MediaKind::audio);
  EXPECT_EQ(voice.track->ssrc(), 1111u);
  EXPECT_EQ(voice.receiver->track(), voice.track);
  auto first = voice.track->ReadRtp(10s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->payload, (std::vector<uint8_t>{1, 2, 3}));

  SendFirst(ServerPacket(2222, 102, 10, 90, {0x65, 10}, 2), 2);
  Seen screen = tracks_.Items()[1];
  EXPECT_EQ(screen.track->stream_id(), "42:screen");
  EXPECT_EQ(screen.track->payload_type(), 102);
  // The receiver knows the parity codec the m-line agreed on.
  auto codecs = screen.receiver->codecs();
  EXPECT_TRUE(std::any_of(codecs.begin(), codecs.end(), [](const auto& c) { return c.codec.payload_type == 118; }));
  ASSERT_TRUE(server_.SendRtp(ServerPacket(2222, 102, 12, 90, {0x65, 12}, 3)).ok());
  ASSERT_TRUE(server_.SendRtp(ServerPacket(2222, 118, 13, 90, {0xEE}, 4)).ok());
  // RTX for 11: the original sequence number first, then the payload.
  ASSERT_TRUE(server_.SendRtp(ServerPacket(2223, 103, 500, 90, {0, 11, 0x65, 11}, 5)).ok());
  std::vector<std::pair<uint16_t, uint8_t>> got;
  while (got.size() < 4) {
    auto p = screen.track->ReadRtp(10s);
    ASSERT_TRUE(p.ok()) << p.error().text();
    if (p->header.sequence_number == 10 && !got.empty()) continue;  // a repeat of the first
    got.push_back({p->header.sequence_number, p->header.payload_type});
    if (p->header.sequence_number == 11) {
      EXPECT_EQ(p->header.ssrc, 2222u);
      EXPECT_EQ(p->payload, (std::vector<uint8_t>{0x65, 11}));
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint8_t>>{{10, 102}, {12, 102}, {13, 118}, {11, 102}}));
  // RTX repeating a packet that came (a probe, or a repair that crossed its original)
  // brings nothing: the next packet read is the next new one.
  ASSERT_TRUE(server_.SendRtp(ServerPacket(2223, 103, 501, 90, {0, 12, 0x65, 12}, 6)).ok());
  ASSERT_TRUE(server_.SendRtp(ServerPacket(2222, 102, 14, 90, {0x65, 14}, 7)).ok());
  auto next = screen.track->ReadRtp(10s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->header.sequence_number, 14);
  EXPECT_EQ(tracks_.Size(), 2u);
  auto stats = pc_->Inbound(2222);
  ASSERT_TRUE(stats.has_value());
  EXPECT_GE(stats->received, 4);

  // Our transport-wide feedback reports the server's numbers within 50 ms ticks.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : server_.ReceivedRtcp()) {
      if (std::holds_alternative<TwccFeedback>(p)) return true;
    }
    return false;
  }));

  // Closing ends every read and forgets the statistics.
  ASSERT_TRUE(pc_->Close().ok());
  ASSERT_TRUE(pc_->Close().ok());
  auto end = voice.track->ReadRtp(10s);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(IsEndOfStream(end.error()));
  EXPECT_TRUE(screen.track->ended());
  EXPECT_FALSE(pc_->Inbound(2222).has_value());
  EXPECT_EQ(pc_->ConnectionState(), PeerConnectionState::closed);
  EXPECT_EQ(estimator_->closes.load(), 1u);
}

TEST_F(PeerConnectionTest, ReassignedMlineEndsItsTrack) {
  std::vector<OfferSection> offer = {{.kind = MediaKind::video, .direction = Direction::sendonly, .ssrcs = {2222}}};
  Connect(offer);
  SendFirst(ServerPacket(2222, 102, 1, 0, {0x65}), 1);
  auto old = tracks_.Items()[0].track;

  // A re-offer gives the m-line another stream: the old track ends, the new SSRC's first
  // packet makes a new track.
  offer[0].ssrcs = {3333};
  ASSERT_TRUE(pc_->SetRemoteDescription(server_.Offer(offer, 2)).ok());
  auto answer = pc_->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(pc_->SetLocalDescription(*answer).ok());
  ASSERT_TRUE(WaitUntil([&] { return old->ended(); }));
  SendFirst(ServerPacket(3333, 102, 1, 0, {0x65}), 2);
  EXPECT_EQ(tracks_.Items()[1].track->ssrc(), 3333u);
  EXPECT_FALSE(tracks_.Items()[1].track->ended());
  // The old stream's packets go nowhere now.
  ASSERT_TRUE(server_.SendRtp(ServerPacket(2222, 102, 2, 0, {0x65})).ok());
  EXPECT_EQ(tracks_.Size(), 2u);
}

TEST_F(PeerConnectionTest, RoutesByMidThenByTheOnlyMlineOfTheKind) {
  // No a=ssrc lines: audio goes to the only receiving audio m-line; video names its
  // m-line in the MID extension.
  Connect({{.kind = MediaKind::audio, .direction = Direction::sendonly},
           {.kind = MediaKind::video, .direction = Direction::sendonly},
           {.kind = MediaKind::video, .direction = Direction::sendonly}});
  SendFirst(ServerPacket(5000, 111, 1, 0, {1}), 1);
  EXPECT_EQ(tracks_.Items()[0].track->kind(), MediaKind::audio);
  RtpPacket unnamed = ServerPacket(6000, 102, 1, 0, {0x65});
  ASSERT_TRUE(server_.SendRtp(unnamed).ok());  // two video m-lines: nowhere to go
  RtpPacket named = ServerPacket(7000, 102, 1, 0, {0x65});
  std::string mid = "2";
  ASSERT_TRUE(named.header.SetExtension(kMidId, std::vector<uint8_t>(mid.begin(), mid.end())).ok());
  SendFirst(named, 2);
  EXPECT_EQ(tracks_.Items()[1].track->ssrc(), 7000u);
  EXPECT_EQ(tracks_.Items()[1].receiver, pc_->GetTransceivers()[2]->receiver());
}

TEST_F(PeerConnectionTest, CloseFromAHandlerAndWhileWriting) {
  auto mic = *LocalSampleTrack::Create(Opus(), "audio", "mic");
  pc_->OnTrack([this](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver> r) {
    tracks_.Add({t, r});
    (void)pc_->Close();  // the engine may drop the connection from any handler
  });
  Connect({{.kind = MediaKind::audio, .direction = Direction::sendrecv, .ssrcs = {1111}}}, {mic});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> frame(20, 1);
    // Far quicker than a microphone, yet leaving the loop and the network their turn:
    // a writer that never pauses starved them on a loaded machine.
    while (!stop) {
      (void)mic->WriteSample(frame, 20ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread reader([&] { (void)pc_->GetSenders()[0]->ReadRtcp(); });
  SendFirst(ServerPacket(1111, 111, 1, 0, {1}), 1);
  ASSERT_TRUE(WaitUntil([&] { return pc_->ConnectionState() == PeerConnectionState::closed; }));
  reader.join();  // ended by the close
  stop = true;
  writer.join();
  EXPECT_TRUE(tracks_.Items()[0].track->ended());
}

TEST(ConnectionState, AggregatesAsTheW3cRulesSay) {
  using S = PeerConnectionState;
  struct Case {
    bool closed;
    IceState ice;
    DtlsState dtls;
    S want;
  } cases[] = {
      {true, IceState::connected, DtlsState::connected, S::closed},
      {false, IceState::fresh, DtlsState::fresh, S::fresh},
      {false, IceState::checking, DtlsState::fresh, S::connecting},
      {false, IceState::connected, DtlsState::connecting, S::connecting},
      {false, IceState::connected, DtlsState::connected, S::connected},
      {false, IceState::disconnected, DtlsState::connected, S::disconnected},
      {false, IceState::failed, DtlsState::connected, S::failed},
      {false, IceState::connected, DtlsState::failed, S::failed},
      {false, IceState::disconnected, DtlsState::failed, S::failed},
      {false, IceState::connected, DtlsState::closed, S::connected},
      {false, IceState::closed, DtlsState::closed, S::fresh},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AggregateConnectionState(c.closed, c.ice, c.dtls), c.want)
        << IceStateName(c.ice) << " " << DtlsStateName(c.dtls);
  }
}

}  // namespace
}  // namespace orvy::rtc
