// The engine's contract for its sides, on the fakes alone: the key-frame gates, the
// key-frame test of the estimator, and the fakes' own promises (the manual clock, send
// failing, scripted estimates, pauses that end on close).
#include <gtest/gtest.h>

#include <thread>

#include "engine_fakes.h"
#include "test_bytes.h"

namespace orvy::media {
namespace {

using testing::Args;
using testing::Entry;
using testing::Journal;
using testing::ManualClock;
using testing::RecordingServices;
using std::chrono::milliseconds;

TEST(KeyframeGate, MergesAsksWithinTheGapIntoOneWhenItEnds) {
  ManualClock clock;
  std::vector<TimePoint> forced;
  KeyframeGate gate(clock, Duration::zero(), [&] { forced.push_back(clock.now()); });
  EXPECT_EQ(gate.gap(), milliseconds(500)) << "a gap of zero means 500 ms";
  TimePoint t0 = clock.now();

  gate.request();  // idle: at once
  clock.Advance(milliseconds(100));
  gate.request();  // 100 ms later: waits for the rest of the gap
  clock.Advance(milliseconds(100));
  gate.request();  // within the wait: adds nothing
  EXPECT_EQ(forced, (std::vector<TimePoint>{t0}));
  clock.Advance(milliseconds(299));
  EXPECT_EQ(forced.size(), 1u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(forced, (std::vector<TimePoint>{t0, t0 + milliseconds(500)}));
  clock.Advance(milliseconds(5000));
  EXPECT_EQ(forced.size(), 2u) << "the third ask was merged";

  gate.request();  // the gap has long passed: at once again
  EXPECT_EQ(forced.size(), 3u);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(KeyframeGate, AGateThatGoesCancelsItsMergedAsk) {
  ManualClock clock;
  int forced = 0;
  {
    KeyframeGate gate(clock, milliseconds(3000), [&] { ++forced; });
    gate.request();
    gate.request();
    EXPECT_EQ(clock.pending(), 1u);
  }
  EXPECT_EQ(clock.pending(), 0u);
  clock.Advance(milliseconds(5000));
  EXPECT_EQ(forced, 1);
}

TEST(KeyframeGates, EachForcesItsStreamAndPreviewsAskOnlyWhileTheyWait) {
  Journal journal;
  RecordingServices s(journal);
  for (int layer = 0; layer < 3; ++layer) s.shareKeys(layer).request();
  s.camKeys().request();
  s.previewKeys().request();  // the preview does not wait: nothing
  s.clock.Advance(milliseconds(3000));
  s.recording_share().SetPreviewsWait(true, true);
  s.previewKeys().request();
  s.camPreviewKeys().request();
  EXPECT_EQ(journal.entries(), (std::vector<Entry>{
                                   {"share.forceKeyframe", Args(0)},
                                   {"share.forceKeyframe", Args(1)},
                                   {"share.forceKeyframe", Args(2)},
                                   {"share.forceCamKeyframe", Args()},
                                   {"share.forceKeyframe", Args(0)},
                                   {"share.forceCamKeyframe", Args()},
                               }));
  EXPECT_EQ(s.previewKeys().gap(), milliseconds(3000));
}

TEST(KeyframePayload, KeyDataAloneAggregatedOrFragmented) {
  using testing::Hex;
  struct Case {
    const char* name;
    std::string hex;
    int kind;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"IDR slice", "658880", 1},
      {"SPS", "6764001f", 1},
      {"PPS", "68ebe3cb", 1},
      {"other slice", "419a00", 2},
      {"SEI", "06050a", 0},
      {"delimiter", "09f0", 0},
      {"STAP-A of SPS and PPS", "78" "0002" "6764" "0002" "68eb", 1},
      {"STAP-A of SEI and a slice", "78" "0002" "0605" "0002" "419a", 2},
      {"STAP-A cut short", "78" "0009" "6764", 0},
      {"FU-A start of an IDR", "7c85aa", 1},
      {"FU-A middle of an IDR", "7c05aa", 1},
      {"FU-A of another slice", "7c81aa", 2},
      {"FU-A without its header", "7c", 0},
      {"STAP-B", "79000264", 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> payload = Hex(c.hex);
    EXPECT_EQ(payloadKind(payload), c.kind) << c.name;
    EXPECT_EQ(EngineServices::keyframePayload(96, payload), c.kind == 1) << c.name;
    EXPECT_FALSE(EngineServices::keyframePayload(kParityPayloadType, payload)) << c.name << " as parity";
  }
}

TEST(RecordingServices, SendIsRecordedAndCanFailNotConnected) {
  Journal journal;
  RecordingServices s(journal);
  EXPECT_TRUE(s.send("VOICE_STATE", Json{{"hand", true}}).ok());
  s.send_fails = true;
  Status failed = s.send("VOICE_JOIN", Json{{"channel_id", "7"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "not connected");
  s.countEvent("voice_sampled", Json{{"jitter", 3}});
  s.countEvent("voice_sampled", std::nullopt);
  s.reportLine(1, "watch.stats", Json{{"fps", 30}});
  EXPECT_EQ(journal.entries(), (std::vector<Entry>{
                                   {"send VOICE_STATE", {{"hand", true}}},
                                   {"send VOICE_JOIN", {{"channel_id", "7"}}},
                                   {"count voice_sampled", {{"jitter", 3}, {"platform", "linux"}}},
                                   {"report watch.stats", {{"level", 1}, {"properties", {{"fps", 30}}}}},
                               }));
}

TEST(RecordingServices, EstimatesComeInTheirScriptedOrderAndTheLastStays) {
  Journal journal;
  RecordingServices s(journal);
  EXPECT_FALSE(s.estimate().has_value());
  bwe::Snapshot a, b;
  a.Target = 1'000'000;
  b.Target = 2'000'000;
  s.ScriptEstimate(a);
  s.ScriptEstimate(b);
  EXPECT_EQ(s.estimate()->Target, 1'000'000);
  EXPECT_EQ(s.estimate()->Target, 2'000'000);
  EXPECT_EQ(s.estimate()->Target, 2'000'000);
}

TEST(RecordingServices, APauseEndsWhenTheClockPassesItOrTheEngineCloses) {
  Journal journal;
  RecordingServices s(journal);
  std::atomic<int> ticks{0};
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    while (s.pause(milliseconds(120))) ++ticks;
    ended = true;
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(s.clock.AwaitPending(1));
    s.clock.Advance(milliseconds(120));
    while (ticks.load() < i) std::this_thread::yield();
  }
  ASSERT_TRUE(s.clock.AwaitPending(1));
  s.Close();
  loop.join();
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(s.clock.pending(), 0u) << "the closed pause stopped its timer";
  EXPECT_FALSE(s.pause(milliseconds(10))) << "closed: no more waiting";
}

TEST(ManualClock, StopAnswersWhetherTheTimerWasPending) {
  ManualClock clock;
  std::vector<int> ran;
  StopFn first = clock.after(milliseconds(20), [&] { ran.push_back(1); });
  StopFn second = clock.after(milliseconds(10), [&] {
    ran.push_back(2);
    clock.after(milliseconds(5), [&] { ran.push_back(3); });
  });
  StopFn third = clock.after(milliseconds(30), [&] { ran.push_back(4); });
  EXPECT_TRUE(third());
  EXPECT_FALSE(third());
  clock.Advance(milliseconds(20));
  EXPECT_EQ(ran, (std::vector<int>{2, 3, 1})) << "deadline order, including timers set on the way";
  EXPECT_FALSE(first());
}

TEST(RecordingSides, CuesHaveTheEmbeddedLengths) {
  Journal journal;
  RecordingServices s(journal);
  EXPECT_EQ(s.audio().renderedCue("leave")->frames(), 22u);
  EXPECT_EQ(s.audio().renderedCue("unshare")->frames(), 28u);
  EXPECT_EQ(s.audio().renderedCue("hearth"), nullptr) << "the loop is not a cue";
}

}  // namespace
}  // namespace orvy::media
