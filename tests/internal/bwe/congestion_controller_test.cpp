// The estimator in the connection's congestion-control hook: alone against the stack's
// own stamper on a test clock, and in a whole connection on loopback, where a stand-in
// server answers our media with transport-wide feedback.
#include "internal/bwe/congestion_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/bytes.h"
#include "rtc/default_chain.h"
#include "rtc/fake_server.h"
#include "rtc/peer_connection.h"
#include "rtc/twcc_recorder.h"
#include "rtc/twcc_stamper.h"

namespace orvy::bwe {
namespace {

using namespace std::chrono_literals;

Config ConnectionConfig() {
  Config c;
  c.Start = 6'000'000;
  c.Min = 250'000;
  c.Max = 64'000'000;
  c.PacingFactor = 2.5;
  c.RememberOverflow = true;
  return c;
}

std::vector<rtc::RtcpPacket> Batch(std::vector<rtc::TwccFeedback> feedback) {
  return {feedback.begin(), feedback.end()};
}

class Sink final : public rtc::RtpWriter {
 public:
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    sent.push_back(header);
    return payload.size();
  }
  std::vector<rtc::RtpHeader> sent;
};

TEST(CongestionController, FactoryMakesOneEstimatorPerConnectionAndFailsAsNewDoes) {
  std::vector<std::shared_ptr<Estimator>> made;
  auto factory = ControllerFactory(ConnectionConfig(), [&](std::shared_ptr<Estimator> e) { made.push_back(e); });
  auto a = factory();
  auto b = factory();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0], made[1]);
  EXPECT_EQ(std::static_pointer_cast<CongestionController>(*a)->estimator(), made[0]);
  EXPECT_EQ(made[1]->GetTargetBitrate(), 6'000'000);

  Config bad = ConnectionConfig();
  bad.Min = bad.Max + 1;
  made.clear();
  auto failed = ControllerFactory(bad, [&](std::shared_ptr<Estimator> e) { made.push_back(e); })();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "bandwidth estimator: the minimum must lie between 0 and the maximum");
  EXPECT_TRUE(made.empty());
  // The chain's step refuses to build, so no connection runs without its estimator.
  EXPECT_FALSE(rtc::CongestionControlHook::Factory(ControllerFactory(bad))({}).ok());
}

// The stamper writes the transport-wide number into the header below the adapter; the
// estimator must read it there, or feedback finds no sent packet to match.
TEST(CongestionController, StampedPacketsAreMatchedByFeedbackUntilClose) {
  std::atomic<int64_t> ns{std::chrono::nanoseconds(1s).count()};
  Config cfg = ConnectionConfig();
  cfg.PacingFactor = 0;
  cfg.Now = [&] { return LocalTime(Duration(ns.load())); };
  auto controller = *NewCongestionController(cfg);
  auto est = controller->estimator();

  auto sink = std::make_shared<Sink>();
  auto stamper = *rtc::TwccStamper::Factory()({});
  rtc::StreamInfo info{.ssrc = 7, .payload_type = 111, .mime_type = "audio/opus", .clock_rate = 48000,
                       .channels = 2, .feedback = {}, .header_extensions = {{std::string(rtc::kTransportCcUri), 3}}};
  auto writer = controller->AddStream(info, stamper->BindLocalStream(info, sink));

  std::vector<uint8_t> payload(100, 0x5a);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    rtc::RtpHeader h;
    h.ssrc = 7;
    h.payload_type = 111;
    h.sequence_number = seq;
    ASSERT_EQ(*writer->Write(h, payload, {}), payload.size());
  }
  ASSERT_EQ(sink->sent.size(), 3u);

  rtc::TwccRecorder recorder(1);
  for (const auto& h : sink->sent) recorder.Record(rtc::LoadU16(h.GetExtension(3)->data()), 10'000, 7);
  ns += std::chrono::nanoseconds(40ms).count();
  auto batch = Batch(recorder.Build());
  ASSERT_TRUE(controller->WriteRTCP(batch, {}).ok());
  Snapshot s = est->Snapshot();
  EXPECT_EQ(s.Feedback, LocalTime(Duration(ns.load())));
  // Sent at 0, reported 40 ms later with nothing queued at the far end: a 40 ms round trip.
  EXPECT_EQ(s.RTT, 40ms);

  ASSERT_TRUE(controller->Close().ok());
  ASSERT_TRUE(controller->Close().ok());
  ns += std::chrono::nanoseconds(40ms).count();
  rtc::RtpHeader h;
  h.ssrc = 7;
  h.sequence_number = 4;
  (void)writer->Write(h, payload, {});
  recorder.Record(4, 50'000, 7);
  batch = Batch(recorder.Build());
  ASSERT_TRUE(controller->WriteRTCP(batch, {}).ok());
  EXPECT_EQ(est->Snapshot().Feedback, s.Feedback);
}

rtc::CodecCapability Opus() { return {"audio/opus", 48000, 2, "", {}}; }
rtc::CodecCapability H264() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
}

// Our connection with the real estimator against the stand-in server, which plays the
// media server's part in feedback: what it receives is recorded as it arrives and
// reported back every 50 ms or so.
TEST(CongestionControllerOnLoopback, FeedbackOnOurMediaReachesTheEstimatorAndCloseIsClean) {
  using rtc::test::WaitUntil;
  auto loop = rtc::GlibLoop::Start("bwe-chain-test");
  rtc::test::FakeServer server(loop);

  std::shared_ptr<Estimator> est;
  rtc::PeerConnection::Options o;
  o.loop = loop;
  o.registry = *rtc::DefaultMediaRegistry(false);
  o.interceptors = rtc::DefaultInterceptors(ControllerFactory(ConnectionConfig(), [&](std::shared_ptr<Estimator> e) {
    est = std::move(e);
  }));
  o.ice.local_addresses = {"127.0.0.1"};
  o.ice.allow_loopback = true;
  auto made = rtc::PeerConnection::Create(std::move(o));
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto pc = *made;
  // Made while the connection was: the engine has it as soon as it has the connection.
  ASSERT_NE(est, nullptr);

  auto mic = *rtc::LocalSampleTrack::Create(Opus(), "audio", "mic");
  auto cam = *rtc::LocalRtpTrack::Create(H264(), "cam", "camera");
  ASSERT_TRUE(pc->SetRemoteDescription(server.Offer({{.kind = rtc::MediaKind::audio, .direction = rtc::Direction::recvonly},
                                                     {.kind = rtc::MediaKind::video, .direction = rtc::Direction::recvonly}}))
                  .ok());
  ASSERT_TRUE(pc->AddTrack(mic).ok());
  ASSERT_TRUE(pc->AddTrack(cam).ok());
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_TRUE(pc->SetLocalDescription(*answer).ok());
  server.Answer(*answer);
  ASSERT_TRUE(WaitUntil([&] { return pc->ConnectionState() == rtc::PeerConnectionState::connected; }));
  ASSERT_TRUE(WaitUntil([&] { return server.Connected(); }));

  rtc::TwccRecorder recorder(4242);
  size_t seen = 0, stamped = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::vector<uint8_t> voice(80, 0x11), video(900, 0x22);
  auto started = std::chrono::steady_clock::now();
  // At least two seconds of media, then until the estimator has learned an acknowledged
  // rate from the feedback; the wait's limit is only there for a stuck connection.
  bool learned = WaitUntil(
      [&] {
        (void)mic->WriteSample(voice, 20ms);
        for (int i = 0; i < 4; ++i) {
          rtc::RtpHeader h;
          h.sequence_number = ++seq;
          h.timestamp = ts;
          h.marker = i == 3;
          (void)cam->WriteRtp(h, video);
        }
        ts += 3000;
        auto received = server.Received();
        int64_t arrival_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        for (; seen < received.size(); ++seen) {
          const auto* tw = received[seen].header.GetExtension(rtc::test::kTwccId);
          if (!tw) continue;
          ++stamped;
          recorder.Record(rtc::LoadU16(tw->data()), arrival_us, received[seen].header.ssrc);
        }
        if (auto fb = recorder.Build(); !fb.empty()) (void)server.SendRtcp(Batch(std::move(fb)));
        std::this_thread::sleep_for(40ms);
        return std::chrono::steady_clock::now() - started >= 2s && est->Snapshot().Acked > 0;
      },
      120s);
  ASSERT_TRUE(learned) << "stamped packets at the server: " << stamped;

  Snapshot s = est->Snapshot();
  EXPECT_TRUE(IsSet(s.Feedback));
  EXPECT_GT(s.Acked, 0);
  EXPECT_GT(std::get<int64_t>(est->GetStats().at("ackedBitrate")), 0);
  EXPECT_GE(est->GetTargetBitrate(), 250'000);
  EXPECT_LE(est->GetTargetBitrate(), 64'000'000);
  // Video went through the estimator's pacer.
  ASSERT_TRUE(est->PacerState().has_value());

  // Closing the connection closes the estimator: later feedback is not processed.
  ASSERT_TRUE(pc->Close().ok());
  LocalTime last = est->Snapshot().Feedback;
  rtc::TwccRecorder again(1);
  again.Record(uint16_t(stamped), 0, 1);
  auto late = Batch(again.Build());
  ASSERT_FALSE(late.empty());
  EXPECT_TRUE(est->WriteRTCP(late).ok());
  EXPECT_EQ(est->Snapshot().Feedback, last);
}

}  // namespace
}  // namespace orvy::bwe
