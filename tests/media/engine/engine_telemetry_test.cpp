// The report lines of sharing and watching, compared parsed.
#include <gtest/gtest.h>

#include "media/base/engine_telemetry.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Times in these tests are offsets from this fixed point. It differs from the zero TimePoint, so a
// default time can't pass for the start.
const TimePoint kTelemetryT0 = TimePoint{} + seconds(1000);

TEST(EncoderKind, TheFirstRuleOnTheLowerCasedNameWins) {
  // Some names match two rules: the low-latency name also fits plain VideoToolbox, so it must be
  // tried first. The word "software" gives openh264 even to "x264 software", while "x264" alone
  // matches no rule and is "other".
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"VideoToolbox (hardware, low-latency)", "videotoolbox_low_latency"},
      {"VideoToolbox (hardware)", "videotoolbox"},
      {"OpenH264 (software)", "openh264"},
      {"x264 software", "openh264"},
      {"NVIDIA NVENC", "nvidia"},
      {"h264_nvenc", "nvidia"},
      {"AMD AMF", "amd"},
      {"Radeon VCN", "amd"},
      {"Intel Quick Sync", "intel"},
      {"h264_qsv", "intel"},
      {"software on an Intel", "openh264"},  // an earlier rule wins
      {"x264", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoderKind(c.name), c.kind) << c.name;
}

TEST(ShareSourceKind, ThePrefixBeforeTheFirstColon) {
  // An id without a colon is its own prefix, so "display" counts. The prefix must match whole:
  // "display1" is "other", and so is ":display", whose prefix is empty.
  struct Case {
    const char* id;
    const char* kind;
  } cases[] = {{"display:1", "display"}, {"window:4242", "window"}, {"display", "display"}, {"window", "window"},
               {"screen:1", "other"},    {"display1", "other"},     {"", "other"},        {":display", "other"},
               {"window:display:1", "window"}};
  for (const Case& c : cases) EXPECT_EQ(shareSourceKind(c.id), c.kind) << c.id;
}

TEST(ShareLines, StartedAndLayers) {
  // The line carries the kinds of the encoder and the source in place of the raw name and id. A
  // height of 0 is passed on as it is.
  EXPECT_EQ(shareStartedLine("OpenH264", "window:7", 0, 30, true, 3),
            (Json{{"encoder", "openh264"}, {"source", "window"}, {"height", 0}, {"fps", 30}, {"sound", true},
                  {"layers", 3}}));

  // lower[0] belongs with senders[1], since the top layer comes first among the senders and has no
  // entry here. The second lower layer is barred until one second after the start.
  LayerRun run{.most = 3, .lower = {{.height = 720, .running = true}, {.height = 360, .failed_until = kTelemetryT0 + seconds(1)}}};
  std::vector<std::optional<LayerSender>> senders{LayerSender{true, {.bitrate = 4'000'999}},
                                                  LayerSender{true, {.bitrate = 1'200'500}},
                                                  LayerSender{false, {.bitrate = 300'000}}};
  // Rates are cut to whole kbps: 1'200'500 gives 1200. The 360 layer isn't running and its sender
  // is off, so its 300'000 is shown as 0.
  EXPECT_EQ(shareLayersLine(run, senders, std::nullopt, kTelemetryT0),
            (Json{{"top_on", true}, {"layers", 3}, {"l1_on", true}, {"l1_height", 720}, {"l1_kbps", 1200},
                  {"l2_on", false}, {"l2_height", 360}, {"l2_kbps", 0}, {"failed", 1}}));
  // Index 0 of `wanted` is the top layer. No list at all leaves the top on, while an empty list
  // turns it off; neither changes l1_kbps. The bar ends exactly at failed_until: one second after
  // the start `failed` is already 0.
  struct Case {
    const char* what;
    std::vector<std::optional<LayerSender>> senders;
    std::optional<std::vector<bool>> wanted;
    TimePoint now;
    bool top_on;
    int64_t l1_kbps;
    int64_t failed;
  } cases[] = {
      {"top not wanted", senders, std::vector<bool>{false, true}, kTelemetryT0, false, 1200, 1},
      {"an empty wanted list", senders, std::vector<bool>{}, kTelemetryT0, false, 1200, 1},
      {"top paused", {LayerSender{false, {}}, senders[1]}, std::nullopt, kTelemetryT0, false, 1200, 1},
      {"no senders", {}, std::nullopt, kTelemetryT0, false, 0, 1},
      {"the bar has passed", senders, std::vector<bool>{true}, kTelemetryT0 + seconds(1), true, 1200, 0},
  };
  for (const Case& c : cases) {
    Json got = shareLayersLine(run, c.senders, c.wanted, c.now);
    EXPECT_EQ(got["top_on"], c.top_on) << c.what;
    EXPECT_EQ(got["l1_kbps"], c.l1_kbps) << c.what;
    EXPECT_EQ(got["failed"], c.failed) << c.what;
  }
}

bwe::Snapshot Estimate(std::string state = "", std::string usage = "") {
  // The values make unit conversion visible: 2'500'999 must be cut to 2500 kbps and 41.9 ms to 41,
  // while a loss of 0.025 becomes 2.5 percent.
  bwe::Snapshot s;
  s.Target = 2'500'999;
  s.Acked = 2'200'000;
  s.RTT = std::chrono::microseconds(41'900);
  s.Loss = 0.025;
  s.PacerDelay = milliseconds(12);
  s.State = std::move(state);
  s.Usage = std::move(usage);
  return s;
}

TEST(ShareCut, AQuarterOrMoreAtOnceAtMostEveryFiveSeconds) {
  Json want{{"from_kbps", 4000}, {"to_kbps", 2999}, {"limit", "uplink"}, {"est_kbps", 2500}, {"acked_kbps", 2200},
            {"rtt_ms", 41}, {"loss_pct", 2.5}, {"state", "decrease"}, {"usage", "overuse"}};
  // One ShareCuts runs through the steps, so their order matters. The new rate must be below three
  // quarters of the old: from 4'000'000, under 3'000'000. The line at 1 s blocks the step at 4 s;
  // 6 s is exactly five seconds later and passes. Steps without a line don't start the wait, or
  // the one at 1 s would be blocked. From 3 to 0 must count too: 3 / 4 * 3 in whole numbers would
  // be 0 and hide it.
  struct Step {
    int64_t from, to;
    const char* limit;
    Duration at;
    bool line;
  } steps[] = {
      {4'000'000, 3'001'000, "uplink", seconds(0), false},  // 3001 >= 3000
      {4'000'000, 3'000'000, "uplink", seconds(0), false},
      {4'000'000, 2'999'000, "ceiling", seconds(0), false},  // the user's own choice
      {4'000'000, 2'999'000, "uplink", seconds(1), true},
      {4'000'000, 2'999'000, "viewer", seconds(4), false},  // 3 s after the last
      {4'000'000, 2'999'000, "uplink", seconds(6), true},
      {0, 0, "uplink", seconds(20), false},
      {3, 0, "uplink", seconds(30), true},
  };
  ShareCuts cuts;
  for (const Step& s : steps) {
    std::optional<Json> got = cuts.changed(s.from, s.to, s.limit, Estimate("decrease", "overuse"), kTelemetryT0 + s.at);
    EXPECT_EQ(got.has_value(), s.line) << s.from << "->" << s.to << " at " << s.at.count();
    // The step from 3 to 0 is left out because its kbps figures differ from those in `want`.
    if (got && s.from == 4'000'000) {
      EXPECT_EQ(*got, want);
    }
  }
  // The estimator's state only when it has one; its usage only with a state.
  EXPECT_FALSE(shareCutLine(1, 0, "uplink", Estimate()).contains("state"));
  EXPECT_FALSE(shareCutLine(1, 0, "uplink", Estimate("", "overuse")).contains("usage"));
  Json with_state = shareCutLine(1, 0, "uplink", Estimate("hold"));
  EXPECT_EQ(with_state["state"], "hold");
  EXPECT_FALSE(with_state.contains("usage"));
}

FrameStats Top(int64_t bitrate, int64_t frames, int64_t keys) {
  // Frames and keyframes are running totals, from which the log takes differences; the other
  // figures describe the present moment.
  return FrameStats{.bitrate = bitrate, .fps = 29.5, .width = 1920, .height = 1080, .frames = frames, .keyframes = keys};
}

TEST(ShareLog, StatsEveryThirtySecondsFromTheStart) {
  // The top layer has already sent 100 frames and 2 keyframes, which must not be counted as part
  // of this share.
  ShareLog log(kTelemetryT0, Top(0, 100, 2), "nvidia");
  std::vector<Json> lines;
  // Four ticks a second make 245 calls, of which just two may give a line.
  for (Duration at = Duration::zero(); at <= seconds(61); at += milliseconds(250)) {
    if (auto line = log.tick(2'000'999, "viewer", 1080, 30, kTelemetryT0 + at, Estimate("hold"), Top(1'900'000, 0, 7))) {
      lines.push_back(*line);
      EXPECT_TRUE(at == seconds(30) || at == seconds(60)) << at.count();
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Json{{"target_kbps", 2000}, {"sent_kbps", 1900}, {"est_kbps", 2500}, {"acked_kbps", 2200},
                            {"rtt_ms", 41}, {"loss_pct", 2.5}, {"pacer_ms", 12}, {"width", 1920}, {"height", 1080},
                            {"fps", 29.5}, {"rung_height", 1080}, {"rung_fps", 30}, {"keyframes", 5}, {"limit", "viewer"},
                            {"encoder", "nvidia"}, {"state", "hold"}}));
  // The first line reported 7 - 2 = 5 keyframes. The total is still 7, so nothing is left for the
  // second.
  EXPECT_EQ(lines[1]["keyframes"], 0);
  // Steady at 2 Mbps for the whole share: never low.
  log.stepped();
  // The end counts from the start of the share, not from the last line: 1900 - 100 = 1800 frames
  // and 9 - 2 = 7 keyframes. The 61.9 s are cut to 61.
  EXPECT_EQ(log.ended(Top(0, 1900, 9), kTelemetryT0 + seconds(61) + milliseconds(900)),
            (Json{{"seconds", 61}, {"avg_kbps", 2000}, {"min_kbps", 2000}, {"low_pct", 0.0}, {"steps", 1},
                  {"keyframes", 7}, {"frames", 1800}, {"encoder", "nvidia"}}));
  ShareLog quiet(kTelemetryT0, Top(0, 0, 0), "other");
  EXPECT_FALSE(quiet.tick(1, "uplink", 1, 1, kTelemetryT0, Estimate(), Top(0, 0, 0))->contains("state"));
}

TEST(ShareLog, LowTimeAfterTheFirstFiveSeconds) {
  // Twenty actions are taken off the divisor as start-up: 20 early and 10 late ones give 10 / (30
  // - 20), or 100 percent. With 20 actions or fewer in total the percentage is 0. The minimum
  // skips the first 5 s, so early actions alone leave it at 0, while the average includes them.
  struct Case {
    const char* what;
    int early, late;  // actions in the first 5 s, and after them, all at 500 kbps
    double low_pct;
    int64_t min_kbps;
  } cases[] = {
      {"no actions", 0, 0, 0, 0},
      {"under 21 actions", 20, 0, 0, 0},
      {"under 21 actions, late ones too", 10, 10, 0, 500},
      {"a full start-up", 20, 10, 100, 500},
      {"few start-up actions", 2, 30, 100, 500},  // 30 / 12 without the bound
  };
  for (const Case& c : cases) {
    ShareLog log(kTelemetryT0, {}, "openh264");
    for (int i = 0; i < c.early; ++i) log.tick(500'000, "uplink", 720, 30, kTelemetryT0 + milliseconds(100 * i), Estimate(), {});
    for (int i = 0; i < c.late; ++i) log.tick(500'000, "uplink", 720, 30, kTelemetryT0 + seconds(6 + i), Estimate(), {});
    Json got = log.ended({}, kTelemetryT0 + seconds(60));
    EXPECT_DOUBLE_EQ(got["low_pct"].get<double>(), c.low_pct) << c.what;
    EXPECT_EQ(got["min_kbps"], c.min_kbps) << c.what;
    EXPECT_EQ(got["avg_kbps"], c.early + c.late ? 500 : 0) << c.what;
  }
}

TEST(ShareLog, TheMinuteRunsWithTheLogsEncoder) {
  ShareLog log(kTelemetryT0, {}, "openh264");
  SharedOut out;
  // The reader holds `out` by reference, so the totals set below are what the next call sees. The
  // first call only takes the figures to count from.
  LayerReader layers = [&] { return std::vector<std::pair<SharedOut, FrameStats>>{{out, FrameStats{}}}; };
  EXPECT_FALSE(log.minute(kTelemetryT0, "bandwidth", seconds(60), layers));
  out = {750'000, 900};
  std::optional<Json> got = log.minute(kTelemetryT0 + seconds(60), "bandwidth", seconds(60), layers);
  ASSERT_TRUE(got);
  // 750'000 bytes * 8 / 60 s is 100 kbps, and 900 frames / 60 s is 15 fps.
  EXPECT_EQ(*got, (Json{{"fps", 15}, {"kbps", 100}, {"layers", 1}, {"limited", "bandwidth"}, {"encoder", "software"}}));
}

TEST(WatchLog, StatsEveryThirtySecondsAndTheEnd) {
  WatchLog log(kTelemetryT0);
  WatchStats stats{.frames = 900, .bytes = 4'000'000, .lost = 3, .freezes = 1, .frozen = milliseconds(700),
                   .width = 1280, .height = 720, .rebuilt = 4};
  // A call that comes too early must not use up the counts: the line one second later still has
  // all 3 lost packets.
  EXPECT_FALSE(log.due(kTelemetryT0 + seconds(29), 1'000'000, 30, milliseconds(400), stats));
  EXPECT_EQ(log.due(kTelemetryT0 + seconds(30), 1'066'999, 29.75, milliseconds(450), stats),
            (Json{{"kbps", 1066}, {"fps", 29.75}, {"width", 1280}, {"height", 720}, {"lost", 3}, {"freezes", 1},
                  {"frozen_ms", 700}, {"patience_ms", 450}, {"rebuilt", 4}}));
  stats.lost = 5;
  std::optional<Json> next = log.due(kTelemetryT0 + seconds(60), 0, 0, milliseconds(450), stats);
  ASSERT_TRUE(next);
  // The line at 30 s already reported 3 of the 5 lost packets and the one freeze.
  EXPECT_EQ((*next)["lost"], 2);
  EXPECT_EQ((*next)["freezes"], 0);
  // These are totals of the whole watch: 4'000'000 bytes * 8 / 80 s is 400 kbps.
  EXPECT_EQ(log.ended(kTelemetryT0 + seconds(80), stats),
            (Json{{"seconds", 80}, {"frames", 900}, {"lost", 5}, {"freezes", 1}, {"frozen_ms", 700}, {"avg_kbps", 400}}));
}

TEST(WatchLog, AShortWatchStillHasItsRate) {
  WatchLog log(kTelemetryT0);
  // The rate uses the exact time and not the whole seconds: 50'000 bytes * 8 / 0.4 s is 1000 kbps,
  // although `seconds` is 0.
  Json got = log.ended(kTelemetryT0 + milliseconds(400), WatchStats{.frames = 12, .bytes = 50'000});
  EXPECT_EQ(got["seconds"], 0);
  EXPECT_EQ(got["avg_kbps"], 1000);
  // With no time passed the rate is 0, so nothing is divided by zero.
  EXPECT_EQ(WatchLog(kTelemetryT0).ended(kTelemetryT0, WatchStats{.bytes = 50'000})["avg_kbps"], 0);
}

}  // namespace
}  // namespace orvy::media
