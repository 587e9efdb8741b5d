// The connection's statistics loop on the recording services: "voice:conn" every tick of a
// call, the round trip and the watch views' patience, and the voice minute.
#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "media/engine/conn_stats.h"
#include "media/engine/rtcp_readers.h"
#include "rtc/glib_loop.h"

namespace orvy::media::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::shared_ptr<rtc::PeerConnection> FreshConnection(const std::shared_ptr<rtc::GlibLoop>& loop) {
  rtc::PeerConnection::Options o;
  o.loop = loop;
  o.ice.local_addresses = {"127.0.0.1"};
  o.ice.allow_loopback = true;
  auto pc = rtc::PeerConnection::Create(std::move(o));
  EXPECT_TRUE(pc.ok()) << pc.error().text();
  return pc.ok() ? *pc : nullptr;
}

class ConnStatsTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so pc is ready here although it is declared further
  // down.
  ConnStatsTest() {
    s.SetChannel("c1");
    Use(pc);
  }
  ~ConnStatsTest() override {
    for (auto& c : {pc, other}) (void)c->Close();
  }
  // Takes the services' lock itself, so callers must not hold it. Leaving out voices clears the
  // list from an earlier call.
  void Use(const std::shared_ptr<rtc::PeerConnection>& c, std::vector<uint32_t> voices = {}) {
    std::lock_guard lock(s.mu());
    s.fields().pc = c;
    s.fields().mic_ssrcs = std::move(voices);
  }
  // One tick, 2 s after the last; answers its "voice:conn".
  Json Tick() {
    s.clock.Advance(ConnStats::kEvery);
    // The count taken before the step tells a new line from an old one; a tick that emits nothing
    // answers null rather than the previous line.
    size_t before = journal.Count("emit voice:conn");
    stats.step();
    std::vector<Entry> lines = journal.Starting("emit voice:conn");
    return lines.size() > before ? lines.back().value : Json();
  }
  std::vector<Entry> Sampled() { return journal.Starting("count voice_sampled"); }

  // The order matters: s refers to journal, and stats refers to s and reads played through its
  // callback, so each must be declared after what it uses.
  Journal journal;
  RecordingServices s{journal};
  Played played;
  ConnStats stats{s, [this] { return played; }};
  std::shared_ptr<rtc::GlibLoop> loop = rtc::GlibLoop::Start("stats-net");
  std::shared_ptr<rtc::PeerConnection> pc = FreshConnection(loop);
  std::shared_ptr<rtc::PeerConnection> other = FreshConnection(loop);
};

// -1 stands for a value that is not known, as opposed to a measured 0.
const Json kNothing{{"rtt_ms", -1}, {"state", "new"}, {"loss_in", -1}, {"loss_out", -1}, {"jitter_ms", -1}};

TEST_F(ConnStatsTest, ACallWhereNoOneSpeaks) {
  Use(pc, {});
  // 31 ticks span 30 intervals of 2 s, a full minute, so a sample would be due if anyone had
  // spoken.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(Tick(), kNothing) << i;
  EXPECT_TRUE(Sampled().empty());
  EXPECT_EQ(journal.Count("share.setPatience"), 0u);
}

TEST_F(ConnStatsTest, NothingOutsideACallOrWithoutAConnection) {
  s.SetChannel("");
  EXPECT_TRUE(Tick().is_null());
  s.SetChannel("c1");
  Use(nullptr);
  EXPECT_TRUE(Tick().is_null());
  Use(pc);
  EXPECT_EQ(Tick(), kNothing);
}

TEST_F(ConnStatsTest, TheRoundTripSetsThePatienceWhenKnown) {
  {
    // This leftover value must not be reported: only a round trip from the current reading counts.
    std::lock_guard lock(s.mu());
    s.fields().rtt = milliseconds(70);
  }
  EXPECT_EQ(Tick()["rtt_ms"], -1);  // not measured (ICE still new, or no report yet)
  EXPECT_EQ(journal.Count("share.setPatience"), 0u) << "the views keep their patience";
  // The reported milliseconds are cut, not rounded, so 41.9 gives 41, while the stored field keeps
  // the full microseconds.
  s.counts.rtt = std::chrono::microseconds(41'900);
  EXPECT_EQ(Tick()["rtt_ms"], 41);
  EXPECT_EQ(journal.Starting("share.setPatience").back().value, Json::array({41}));
  std::lock_guard lock(s.mu());
  EXPECT_EQ(s.fields().rtt, std::chrono::microseconds(41'900));
}

TEST_F(ConnStatsTest, LossAndJitterOfTheVoicesSinceTheLastTick) {
  Use(pc, {1111, 1112});
  // Each stream lists packets received, packets lost and jitter in seconds, the first two as
  // running totals. From the second to the third step 399 arrive and 1 is lost: 1 of 400 is 0.25
  // %, shown as 0.3, and 12.5 ms of jitter becomes 13. In the last step the lost total falls from
  // 2 to 1, which counts as no loss, not as a negative one.
  struct Step {
    std::map<uint32_t, InboundCount> streams;
    Json loss_in;
    int jitter_ms;
  } steps[] = {
      {{{1111, {0, 0, 0}}, {3333, {0, 0, 0}}}, -1, -1},  // the first tick of a connection
      {{{1111, {99, 1, 0.0204}}, {3333, {10, 90, 0}}}, 1.0, 20},  // the video stream is no voice
      {{{1111, {498, 2, 0.0125}}}, 0.3, 13},
      {{{1111, {498, 2, 0.0125}}}, -1, -1},  // no voice packet moved
      {{{1111, {598, 1, 0.0}}, {1112, {100, 0, 0.001}}}, 0.0, 0},  // a loss that falls; a new voice
  };
  for (const Step& step : steps) {
    s.counts.streams = step.streams;
    Json line = Tick();
    EXPECT_EQ(line["loss_in"], step.loss_in) << line;
    EXPECT_EQ(line["jitter_ms"], step.jitter_ms) << line;
  }
  // A new connection starts over.
  Use(other, {1111});
  // The first reading of a connection is only a baseline, so the 5 packets already lost are not
  // reported.
  s.counts.streams = {{1111, {700, 5, 0.01}}};
  EXPECT_EQ(Tick(), kNothing);
}

TEST_F(ConnStatsTest, AConnectionBeforeICEHasNoRoundTripNorCounts) {
  ASSERT_EQ(pc->IceConnectionState(), rtc::IceState::fresh);
  InboundCounts counts = ReadInbound(*pc);
  EXPECT_EQ(counts.rtt, Duration::zero());
  EXPECT_TRUE(counts.streams.empty());
}

TEST_F(ConnStatsTest, TheMicrophonesLossFromTheServersLastReport) {
  {
    std::lock_guard lock(s.mu());
    // The loss is a fraction of 256, as in an RTCP report: 26 / 256 is 10.16 %, shown as 10.2.
    s.fields().mic_out_lost = 26;
    s.fields().mic_out_at = UnixNanos();
  }
  EXPECT_EQ(Tick()["loss_out"], 10.2);
  {
    std::lock_guard lock(s.mu());
    // A report 5.1 s old is too old to count. Its age is taken from real time, not from the manual
    // clock.
    s.fields().mic_out_at = UnixNanos() - 5'100'000'000;
  }
  EXPECT_EQ(Tick()["loss_out"], -1);
}

TEST_F(ConnStatsTest, AMinuteOfVoiceIsSampledOnce) {
  Use(pc, {1111});
  s.counts.rtt = milliseconds(30);
  // One voice at 50 packets a second losing 5 %, the player concealing; the minute begins
  // at the first tick and ends at the 31st.
  for (int i = 1; i <= 30; ++i) {
    // These are running totals, so each tick adds 95 packets received and 5 lost.
    s.counts.streams = {{1111, {95 * i, 5 * i, 0.012}}};
    played = Played{.decoded = 4800 * 95 * i / 100, .concealed = 4800 * 5 * i / 100};
    Tick();
    ASSERT_TRUE(Sampled().empty()) << i;
  }
  s.counts.streams = {{1111, {95 * 31, 5 * 31, 0.012}}};
  played = Played{.decoded = 4800 * 95 * 31 / 100, .concealed = 4800 * 5 * 31 / 100, .starved = 1};
  Tick();
  ASSERT_EQ(Sampled().size(), 1u);
  EXPECT_EQ(Sampled()[0].value, (Json{{"size", 2}, {"loss", "5-10"}, {"jitter", 12}, {"loss_worst", "5-10"},
                                      {"concealed", "5-10"}, {"rtt", 30}, {"platform", "linux"}}));
  // Leaving the call forgets the minute; the next call's minute starts with it.
  s.SetChannel("");
  // This tick runs outside the call, which is how the statistics notice that it was left.
  Tick();
  s.SetChannel("c2");
  // 29 ticks span only 56 s, so the new call's minute is not yet full.
  for (int i = 0; i < 29; ++i) Tick();
  EXPECT_EQ(Sampled().size(), 1u);
}

TEST_F(ConnStatsTest, ARejoinDropsTheUnfinishedMinute) {
  Use(pc, {1111});
  // These 20 ticks cover 38 s of a minute that the change of connection must throw away.
  for (int i = 1; i <= 20; ++i) {
    s.counts.streams = {{1111, {100 * i, 0, 0.0}}};
    Tick();
  }
  Use(other, {1111});
  // Had the old minute been kept, the 11th of these ticks would have completed it and produced a
  // sample.
  for (int i = 1; i <= 30; ++i) {
    s.counts.streams = {{1111, {50 * i, 0, 0.0}}};
    Tick();
  }
  EXPECT_TRUE(Sampled().empty()) << "58 s of the new connection";
  s.counts.streams = {{1111, {50 * 31, 0, 0.0}}};
  Tick();
  ASSERT_EQ(Sampled().size(), 1u);
  EXPECT_EQ(Sampled()[0].value["loss"], "0");
}

TEST_F(ConnStatsTest, TheLoopTicksEveryTwoSecondsUntilTheEngineCloses) {
  std::thread loop_thread([&] { stats.loop(); });
  for (size_t n = 1; n <= 3; ++n) {
    // The loop runs on its own thread, so the clock may move only once the loop is waiting on it;
    // an earlier advance would not count towards that wait.
    ASSERT_TRUE(s.clock.AwaitPending(1));
    s.clock.Advance(milliseconds(1999));
    s.clock.Advance(milliseconds(1));
    ASSERT_TRUE(journal.AwaitCount("emit voice:conn", n));
  }
  // Closing must end the loop's wait without the clock moving, or the join would hang; it also
  // must not add a fourth line.
  s.Close();
  loop_thread.join();
  EXPECT_EQ(journal.Count("emit voice:conn"), 3u);
}

}  // namespace
}  // namespace orvy::media::testing
