// The quality counters' figures: buckets, the 2 s voice figures and the three minutes.
#include <gtest/gtest.h>

#include <set>

#include "media/base/engine_telemetry.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Counts = std::map<uint32_t, InboundCount>;

const TimePoint t0 = TimePoint{} + seconds(1000);
constexpr Duration kMinute = seconds(60);

TEST(RatioBucket, EdgesBelongToTheUpperBucket) {
  // The bucket "0" is for no loss at all, negative counts included; 1 in 1000 is already "0-1". 99
  // of 10000 is 0.99 percent and stays there, while exactly 1, 5 and 10 percent move up.
  struct Case {
    int64_t part, whole;
    const char* bucket;
  } cases[] = {
      {0, 100, "0"},     {-3, 100, "0"},     {1, 1000, "0-1"},   {99, 10000, "0-1"}, {1, 100, "1-5"},
      {49, 1000, "1-5"}, {5, 100, "5-10"},   {99, 1000, "5-10"}, {10, 100, "10-100"}, {100, 100, "10-100"},
      {1, 3, "10-100"},  {7, 0, "0"},  // a zero whole never divides
  };
  for (const Case& c : cases) EXPECT_EQ(ratioBucket(c.part, c.whole), c.bucket) << c.part << "/" << c.whole;
}

TEST(VoiceSince, LossInTenthsAndJitterOfTheStreamsThatReceived) {
  // Each count is packets received, packets lost and jitter in seconds; -1 in a result means
  // unknown. Loss is the growth in lost packets over the growth in both, rounded to tenths of a
  // percent: 1 of 400 is 0.25 and becomes 0.3. Jitter is rounded to whole milliseconds, 12.5 to
  // 13, and is taken just from streams that are in both maps and received something. That is why
  // the 500 ms of a new stream and the 900 ms of a silent one are ignored.
  struct Case {
    const char* what;
    Counts now;
    std::optional<Counts> before;
    int jitter_ms;
    double loss;
  } cases[] = {
      {"1 of 100", {{1, {99, 1, 0.0204}}}, Counts{{1, {0, 0, 0}}}, 20, 1.0},
      {"1 of 400, 2.5 tenths rounds up", {{1, {399, 1, 0.0125}}}, Counts{{1, {0, 0, 0}}}, 13, 0.3},
      {"nothing moved", {{1, {50, 2, 0.01}}}, Counts{{1, {50, 2, 0.01}}}, -1, -1},
      {"first tick of a connection", {{1, {50, 2, 0.01}}}, std::nullopt, -1, -1},
      {"a stream only one side knows", {{1, {50, 0, 0.01}}, {2, {10, 0, 0.5}}}, Counts{{1, {0, 0, 0}}}, 10, 0},
      {"loss that falls is no growth", {{1, {100, 3, 0.002}}}, Counts{{1, {0, 5, 0}}}, 2, 0},
      {"the largest jitter of those that grew", {{1, {10, 0, 0.004}}, {2, {5, 0, 0.9}}},
       Counts{{1, {0, 0, 0}}, {2, {5, 0, 0}}}, 4, 0},
      {"only losses: jitter unknown", {{1, {5, 4, 0.2}}}, Counts{{1, {5, 0, 0}}}, -1, 100},
  };
  for (const Case& c : cases) {
    VoiceSince got = voiceSince(c.now, c.before);
    EXPECT_EQ(got.jitter_ms, c.jitter_ms) << c.what;
    EXPECT_DOUBLE_EQ(got.loss, c.loss) << c.what;
  }
}

TEST(MicLoss, FractionLostForFiveSecondsThenUnknown) {
  // Times are in nanoseconds, so the 5'000'000'000 added below is five seconds.
  const int64_t at = 1'700'000'000'000'000'000;
  // A report gives loss in 256ths: 26 / 256 is 10.16 percent, rounded to 10.2, and the largest
  // value, 255, gives 99.6. A report exactly five seconds old still counts; one nanosecond more
  // makes the loss unknown (-1), as does a report time of 0.
  struct Case {
    int fraction;
    int64_t at, now;
    double loss;
  } cases[] = {
      {26, at, at, 10.2},          {26, at, at + 5'000'000'000, 10.2}, {26, at, at + 5'000'000'001, -1},
      {255, at, at + 1, 99.6},     {0, at, at, 0},                     {26, 0, at, -1},
      {400, at, at, 99.6},  // out of range: the most a report can say
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(micLossPercent(c.fraction, c.at, c.now), c.loss) << c.fraction;
}

TEST(VoiceMinute, AMinuteOfVoiceGivesItsBucketsOnce) {
  // The minute starts with nothing played and no streams. A stream first seen later counts from
  // zero, so the 40 packets of the first call are part of the result.
  VoiceMinute m(t0, Played{});
  // Two streams over one minute: 1 in 100 lost on one, 20 in 40 on the other (too few
  // expected for the worst stream, but it counts in the loss).
  EXPECT_FALSE(m.observe(t0 + seconds(2), {{1, {40, 0, 0.010}}, {2, {10, 0, 0.002}}}, milliseconds(40), {}, 3, kMinute));
  // A round trip of zero means none was measured and stays out of the average: (40 + 61) / 2 is
  // cut to 50. Stream 2 still receives here, so its 50 ms of jitter counts; its 500 ms in the last
  // call doesn't, as nothing more has arrived by then.
  EXPECT_FALSE(m.observe(t0 + seconds(30), {{1, {80, 1, 0.0304}}, {2, {20, 20, 0.05}}}, Duration::zero(), {}, 3, kMinute));
  // Concealed and starved samples are the silent ones, 50 + 20 of 1000, or 7 percent. Repaired
  // ones count as heard.
  Played played{.decoded = 900, .concealed = 50, .repaired = 30, .starved = 20};
  std::optional<Json> got = m.observe(t0 + seconds(60), {{1, {99, 1, 0.001}}, {2, {20, 20, 0.5}}}, milliseconds(61),
                                      played, 3, kMinute);
  ASSERT_TRUE(got);
  // 21 lost of 140 expected; the worst of the streams with 50 expected: 1 of 100; the
  // largest jitter of a stream while it received: 50 ms; 70 of 1000 samples silent.
  EXPECT_EQ(*got, (Json{{"size", 3}, {"loss", "10-100"}, {"jitter", 50}, {"loss_worst", "1-5"}, {"concealed", "5-10"},
                        {"rtt", 50}}));
  // The next minute counts from here: nothing moved, nothing sent.
  EXPECT_FALSE(m.observe(t0 + seconds(122), {{1, {99, 1, 0.001}}, {2, {20, 20, 0.5}}}, Duration::zero(), played, 3,
                         kMinute));
}

TEST(VoiceMinute, EdgesOfAMinute) {
  // The overall loss adds the streams up, while the worst is one stream's own ratio. In the last
  // case 6 of 99 lost is "5-10", but 5 of exactly 50 is "10-100". Without a round trip or any
  // playback, the keys "rtt" and "concealed" are left out rather than set to zero.
  struct Case {
    const char* what;
    Counts counts;
    Played played;
    std::optional<Json> want;
  } cases[] = {
      {"no one spoke", {}, {}, std::nullopt},
      {"a stream with nothing expected", {{1, {0, 0, 0}}}, {}, std::nullopt},
      {"no loss, no rtt, no playback", {{1, {3000, 0, 0.0}}}, {}, Json{{"size", 2}, {"loss", "0"}, {"jitter", 0}, {"loss_worst", "0"}}},
      {"a negative loss counts as none", {{1, {60, -9, 0.0}}}, {}, Json{{"size", 2}, {"loss", "0"}, {"jitter", 0}, {"loss_worst", "0"}}},
      {"a higher ratio is the worst", {{1, {99, 1, 0.0}}, {2, {95, 5, 0.0}}}, {},
       Json{{"size", 2}, {"loss", "1-5"}, {"jitter", 0}, {"loss_worst", "5-10"}}},
      {"a stream of exactly 50 expected can be the worst", {{1, {45, 5, 0.0}}, {2, {48, 1, 0.0}}}, {},
       Json{{"size", 2}, {"loss", "5-10"}, {"jitter", 0}, {"loss_worst", "10-100"}}},
  };
  for (const Case& c : cases) {
    // A fresh minute for each case, ended by its very first observation, so no case inherits
    // counts from another.
    VoiceMinute m(t0, Played{});
    EXPECT_EQ(m.observe(t0 + kMinute, c.counts, Duration::zero(), c.played, 2, kMinute), c.want) << c.what;
  }
}

TEST(WatchMinute, AMinuteOfWatchingAScreen) {
  // The counts at the start are 1000 received and 10 lost; `true` says that they are known.
  WatchMinute m(t0, {1000, 10, 0.01}, true);
  WatchStats stats{.frames = 1800, .bytes = 7'500'000, .freezes = 2, .frozen = milliseconds(1250), .height = 1080};
  // 1990 packets received and 10 lost since the start make 10 of 2000, or 0.5 percent. 7'500'000
  // bytes * 8 / 60 s is 1000 kbps. The three flags are: counts known, camera, limited.
  Json got = m.take(t0 + kMinute, 2990, 20, true, false, true, 0.02, stats);
  EXPECT_EQ(got, (Json{{"kind", "screen"}, {"fps", 30}, {"freezes", 2}, {"frozen_ms", 1250}, {"kbps", 1000},
                       {"limited", true}, {"height", 1080}, {"loss", "0-1"}}));
  // The next minute counts from here; counts unknown: no "loss".
  stats.frames += 600;
  // 600 new frames / 60 s is 10 fps. Freezes, frozen time and bytes haven't moved and give 0, but
  // the height is the current one and not a difference.
  got = m.take(t0 + 2 * kMinute, 0, 0, false, true, false, 0, stats);
  EXPECT_EQ(got, (Json{{"kind", "camera"}, {"fps", 10}, {"freezes", 0}, {"frozen_ms", 0}, {"kbps", 0}, {"limited", false},
                       {"height", 1080}}));
  // Counts came back, but the minute did not start with them.
  EXPECT_FALSE(m.take(t0 + 3 * kMinute, 100, 50, true, false, false, 0, stats).contains("loss"));
  // A zero-length minute divides by nothing.
  got = m.take(t0 + 3 * kMinute, 100, 50, true, false, false, 0, stats);
  EXPECT_EQ(got["fps"], 0);
  EXPECT_EQ(got["kbps"], 0);
}

// Layers top first: (bytes, frames) sent so far, and the measured height.
LayerReader Layers(std::vector<std::tuple<int64_t, int64_t, int>>* layers) {
  // The reader keeps the pointer and reads the vector on each call, so a test can change the
  // layers between ticks. The vector must outlive the reader.
  return [layers] {
    std::vector<std::pair<SharedOut, FrameStats>> out;
    for (auto [bytes, frames, height] : *layers) out.push_back({{bytes, frames}, FrameStats{.height = height}});
    return out;
  };
}

TEST(ShareMinute, TheReportedLayerKeepsHalfThePaceOfTheBusiest) {
  // The busiest layer sends 600 frames. The top layer is reported from 300 on, exactly half; with
  // 290 the 720 layer is reported in its place.
  struct Case {
    int64_t top_frames;
    int height;
  } cases[] = {{300, 1080}, {290, 720}, {0, 720}};
  for (const Case& c : cases) {
    std::vector<std::tuple<int64_t, int64_t, int>> layers{{0, 0, 1080}, {0, 0, 720}};
    ShareMinute m;
    // The first tick only takes the totals to count from.
    EXPECT_FALSE(m.tick(t0, "", "openh264", kMinute, Layers(&layers)));  // the minute starts
    // kbps adds up the layers: (3'000'000 + 1'500'000) bytes * 8 / 60 s is 600, or 200 for the
    // lower one alone. A layer that sent nothing isn't counted in "layers".
    layers = {{c.top_frames ? 3'000'000 : 0, c.top_frames, 1080}, {1'500'000, 600, 720}};
    std::optional<Json> got = m.tick(t0 + kMinute, "", "openh264", kMinute, Layers(&layers));
    ASSERT_TRUE(got) << c.top_frames;
    EXPECT_EQ((*got)["height"], c.height) << c.top_frames;
    EXPECT_EQ((*got)["layers"], c.top_frames ? 2 : 1);
    EXPECT_EQ((*got)["kbps"], c.top_frames ? 600 : 200);
    EXPECT_EQ((*got)["encoder"], "software");
  }
}

TEST(ShareMinute, TheLimitOfMostTicksAndTheEncoderClass) {
  // "overshoot" is reported as "encoder", and both an empty reason and an unknown one such as "x"
  // count as "none". In a tie "none" goes before "bandwidth", and "bandwidth" before "encoder".
  struct Case {
    std::vector<const char*> reasons;
    const char* encoder;
    const char* limited;
    const char* klass;
  } cases[] = {
      {{"overshoot", "overshoot", "bandwidth", ""}, "nvidia", "encoder", "hardware"},
      {{"bandwidth", "", "bandwidth", "overshoot"}, "other", "bandwidth", "unknown"},
      {{"overshoot", "", "overshoot", "bandwidth", "x"}, "intel", "none", "hardware"},  // a tie goes to "none"
      {{"bandwidth", "overshoot"}, "amd", "bandwidth", "hardware"},
  };
  for (const Case& c : cases) {
    std::vector<std::tuple<int64_t, int64_t, int>> layers{{0, 0, 0}};
    ShareMinute m;
    // The reason of this starting tick isn't counted. Otherwise the first case would have two
    // empty reasons against two "overshoot", and the tie would give "none".
    m.tick(t0, "", c.encoder, kMinute, Layers(&layers));
    layers = {{600'000, 1800, 0}};  // no height measured: none sent
    std::optional<Json> got;
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      // The last reason falls exactly on the end of the minute and still counts: without "x" the
      // third case would be two to one for "encoder".
      got = m.tick(t0 + (i + 1 == c.reasons.size() ? kMinute : seconds(i + 1)), c.reasons[i], c.encoder, kMinute,
                   Layers(&layers));
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Json{{"fps", 30}, {"kbps", 80}, {"layers", 1}, {"limited", c.limited}, {"encoder", c.klass}}));
  }
}

TEST(ShareMinute, NothingSentNothingReported) {
  std::vector<std::tuple<int64_t, int64_t, int>> layers{{5000, 10, 1080}};
  ShareMinute m;
  m.tick(t0, "", "openh264", kMinute, Layers(&layers));
  // 10 frames were sent before the minute began and none since, so there is nothing to report,
  // neither before the minute ends nor at its end.
  EXPECT_FALSE(m.tick(t0 + seconds(59), "", "openh264", kMinute, Layers(&layers)));
  EXPECT_FALSE(m.tick(t0 + kMinute, "", "openh264", kMinute, Layers(&layers)));
  // A new layer counts from zero.
  layers.push_back({9000, 60, 360});
  std::optional<Json> got = m.tick(t0 + 2 * kMinute, "", "openh264", kMinute, Layers(&layers));
  ASSERT_TRUE(got);
  // The old layer still sends nothing, so the new one is reported, with 60 frames / 60 s = 1 fps.
  EXPECT_EQ((*got)["height"], 360);
  EXPECT_EQ((*got)["fps"], 1);
}

}  // namespace
}  // namespace orvy::media

namespace orvy::media {
namespace {

// The analytics plan's words for the enumerated properties of the three counters.
const std::set<std::string> kBuckets{"0", "0-1", "1-5", "5-10", "10-100"};
// kBuckets must stay defined above: objects at namespace scope in one file are initialized in
// order, and this map copies it.
const std::map<std::string, std::set<std::string>> kPlan{
    {"loss", kBuckets},          {"loss_worst", kBuckets},
    {"concealed", kBuckets},     {"kind", {"screen", "camera"}},
    {"limited", {"none", "bandwidth", "encoder"}}, {"encoder", {"hardware", "software", "unknown"}},
};

// Properties without an entry in kPlan are passed over, so a new enumerated property is checked
// only once it has its words there.
void ExpectPlanned(const Json& properties) {
  for (const auto& [key, value] : properties.items()) {
    auto words = kPlan.find(key);
    if (words == kPlan.end() || value.is_boolean()) continue;  // "limited" of video is a flag
    // The type is tested first, so that a number under a planned key fails the expectation instead
    // of throwing in get.
    EXPECT_TRUE(value.is_string() && words->second.contains(value.get<std::string>())) << key << " " << value.dump();
  }
}

TEST(QualityCounters, EnumeratedValuesAreThePlans) {
  // The values run from a negative loss, through none, to half of the first stream's packets, 400
  // of 800, to reach low and high buckets.
  for (int64_t lost : {-5, 0, 1, 7, 60, 400}) {
    VoiceMinute v(t0, Played{});
    Played played{.decoded = 100 - lost, .concealed = lost, .repaired = 1, .starved = lost};
    if (auto got = v.observe(t0 + kMinute, {{1, {400, lost, 0.01}}, {2, {60, lost / 2, 0.02}}}, milliseconds(30),
                             played, 3, kMinute)) {
      ExpectPlanned(*got);
    }
    WatchMinute w(t0, {}, true);
    // The odd values, -5, 1 and 7, make it a camera and the even ones a screen, so both words for
    // "kind" are checked.
    ExpectPlanned(w.take(t0 + kMinute, 500, lost, true, lost % 2 != 0, true, 0.01, WatchStats{.frames = 100}));
  }
  for (const char* name : {"VideoToolbox (hardware, low-latency)", "VideoToolbox", "OpenH264", "NVENC", "AMF",
                           "Intel QSV", "mystery"}) {
    // "headroom" stands for a reason without a word of its own; it too must come out as a planned
    // one.
    for (const char* reason : {"", "bandwidth", "overshoot", "headroom"}) {
      ShareMinute s;
      std::vector<std::tuple<int64_t, int64_t, int>> layers{{0, 0, 1080}};
      // The name goes through encoderKind first, so a kind that ShareMinute can't turn into a
      // planned class would show here.
      s.tick(t0, reason, encoderKind(name), kMinute, Layers(&layers));
      layers = {{1000, 10, 1080}};
      std::optional<Json> got = s.tick(t0 + kMinute, reason, encoderKind(name), kMinute, Layers(&layers));
      ASSERT_TRUE(got);
      ExpectPlanned(*got);
    }
  }
}

}  // namespace
}  // namespace orvy::media
