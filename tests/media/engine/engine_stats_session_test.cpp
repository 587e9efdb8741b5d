// The statistics loop of the real engine over a real connection to the in-process media
// server: the connection's state, the loss of a received voice, and the counter only with a
// sink.
#include <gtest/gtest.h>

#include "engine_rig.h"
#include "media/audio/opus_codec.h"
#include "media_server.h"

namespace orvy::media::testing {
namespace {

using rtc::test::WaitUntil;
using std::chrono::seconds;

class StatsSession : public ::testing::Test {
 protected:
  static EngineOptions Options(std::shared_ptr<rtc::GlibLoop> loop) {
    EngineOptions o;
    o.loop = std::move(loop);
    o.network.local_addresses = {"127.0.0.1"};
    o.network.allow_loopback = true;
    o.quality_every = seconds(2);
    return o;
  }
  StatsSession() {
    rig.audio->decodes = true;
    rig.before_send = [this](const std::string& op, const Json& value) {
      if (server) server->OnSend(op, value);
    };
  }
  ~StatsSession() override {
    rig.engine->teardown();
    rig.engine->Close();
    server->Stop();
    // Close leaves the engine's tasks running; its end joins them before the server goes.
    rig.engine.reset();
    server.reset();
  }

  std::shared_ptr<rtc::PeerConnection> Connection() {
    std::lock_guard lock(rig.engine->mu());
    return rig.engine->fields().pc;
  }
  // The server's voice packets with these numbers.
  void Speak(uint16_t from, uint16_t to, uint16_t skip = 0) {
    std::vector<int16_t> pcm(960, 1000);
    for (uint16_t seq = from; seq <= to; ++seq) {
      if (seq == skip) continue;
      auto frame = voice->encode(pcm);
      ASSERT_TRUE(frame.ok());
      (void)server->rtc()->SendRtp(rtc::test::ServerPacket(1111, 111, seq, seq * 960u, {frame->begin(), frame->end()}));
    }
  }
  int64_t Received() {
    auto st = Connection()->Inbound(1111);
    return st ? st->received : 0;
  }
  // One whole tick of the loop (it waits for the next once it is done); answers its line.
  Json Tick() {
    size_t n = rig.journal.Count("emit voice:conn");
    EXPECT_TRUE(rig.stats_clock->AwaitPending(1));
    rig.stats_clock->Advance(ConnStatsEvery());
    EXPECT_TRUE(rig.journal.AwaitCount("emit voice:conn", n + 1));
    EXPECT_TRUE(rig.stats_clock->AwaitPending(1));
    return rig.journal.Starting("emit voice:conn").back().value;
  }
  static Duration ConnStatsEvery() { return seconds(2); }

  std::shared_ptr<rtc::GlibLoop> loop = rtc::GlibLoop::Start("stats-session-net");
  EngineRig rig{Options(loop)};
  std::unique_ptr<MediaServer> server = std::make_unique<MediaServer>(
      loop,
      std::vector<rtc::test::OfferSection>{{.kind = rtc::MediaKind::audio, .direction = rtc::Direction::sendrecv,
                                            .ssrcs = {1111}, .msid_stream = "u1", .msid_track = "a1"}},
      [this](const std::string& op, const Json& v) { rig.engine->HandleFrame(op, v); });
  std::shared_ptr<OpusEncoder> voice = *OpusEncoder::Make(OpusPreset::voice, 0);
};

TEST_F(StatsSession, AVoiceLosingOnePacketInAHundred) {
  ASSERT_TRUE(rig.engine->JoinAudience("c1").ok());
  ASSERT_TRUE(WaitUntil([&] {
    auto pc = Connection();
    return pc && pc->ConnectionState() == rtc::PeerConnectionState::connected && server->rtc()->Connected();
  }));
  // The stream is known, then a hundred packets come, one of them lost.
  ASSERT_TRUE(WaitUntil([&] {
    Speak(1, 1);
    std::lock_guard lock(rig.engine->mu());
    return !rig.engine->fields().mic_ssrcs.empty();
  }));
  ASSERT_TRUE(WaitUntil([&] { return Received() > 0; }));
  const int64_t base = Received();
  const uint16_t first = static_cast<uint16_t>(base + 1);
  Json line = Tick();
  EXPECT_EQ(line["state"], "connected");
  EXPECT_EQ(line["loss_in"], -1) << "the first tick of the connection";
  Speak(first, static_cast<uint16_t>(first + 99), static_cast<uint16_t>(first + 50));
  ASSERT_TRUE(WaitUntil([&] { return Received() == base + 99; }));
  line = Tick();
  EXPECT_EQ(line["loss_in"], 1.0) << line;
  EXPECT_GE(line["jitter_ms"], 0) << line;
  EXPECT_EQ(line["loss_out"], -1) << "no report about our microphone";
  // The minute (2 s in these tests) ended with voice in it, but there is no counter sink.
  EXPECT_EQ(rig.journal.Starting("count ").size(), 0u);

  rig.engine->SetCounter([&](const std::string& event, const Json& props) { rig.journal.Add("count " + event, props); });
  Speak(static_cast<uint16_t>(first + 100), static_cast<uint16_t>(first + 199));
  ASSERT_TRUE(WaitUntil([&] { return Received() == base + 199; }));
  Tick();
  std::vector<Entry> sampled = rig.journal.Starting("count voice_sampled");
  ASSERT_EQ(sampled.size(), 1u);
  EXPECT_EQ(sampled[0].value["size"], 2);
  EXPECT_EQ(sampled[0].value["loss"], "0");
  EXPECT_EQ(sampled[0].value["platform"], "linux");
}

}  // namespace
}  // namespace orvy::media::testing
