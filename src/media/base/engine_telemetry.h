// The engine's telemetry: the statistics records the senders and viewers keep, and the
// builders of the report lines ("share.started", "share.stats", "share.cut",
// "share.layers", "share.ended", "watch.stats", "watch.ended") and of the per-minute
// counters ("voice_sampled", "share_sampled", "video_sampled"). Each builder is pure: it
// takes the figures and the time and returns the properties, so a line is built the same
// with or without a reporter set. The properties are JSON objects; the enumerated values
// are the analytics plan's own words.
//
// Counts from the network are untrusted: a cumulative count that falls counts as no
// growth, and no figure divides by a zero length of time or a zero whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bwe/estimator.h"
#include "media/base/engine_values.h"

namespace orvy::media {

// A sender's or viewer's figures over the last second, and totals.
struct FrameStats {
  int64_t bitrate = 0;  // bits per second
  double fps = 0;
  int width = 0;
  int height = 0;
  int64_t frames = 0;
  int64_t keyframes = 0;
  int64_t bytes = 0;
};

// A viewer's totals.
struct WatchStats {
  int64_t frames = 0;
  int64_t keyframes = 0;
  int64_t bytes = 0;
  int64_t lost = 0;  // frames
  int64_t freezes = 0;
  Duration frozen{};
  int width = 0;
  int height = 0;
  int64_t rebuilt = 0;  // packets rebuilt from parity
};

// A sender's totals sent.
struct SharedOut {
  int64_t bytes = 0;
  int64_t frames = 0;
};

// The share's lower layers: how many layers it may send and, per lower layer (1 and 2),
// the planned height, whether it runs and until when it is barred after a failure.
struct LayerRun {
  struct Lower {
    int height = 0;
    bool running = false;
    TimePoint failed_until{};
  };
  int most = 1;
  std::vector<Lower> lower;
};

// Receive statistics of one incoming stream since it began on the connection.
struct InboundCount {
  int64_t received = 0;
  int64_t lost = 0;  // may fall when late packets arrive
  double jitter = 0;  // seconds
  bool operator==(const InboundCount&) const = default;
};
// Per incoming SSRC, with the connection's round trip (zero when not known).
struct InboundCounts {
  std::map<uint32_t, InboundCount> streams;
  Duration rtt{};
};

// The percentage bucket of part in whole: "0", "0-1", "1-5", "5-10" or "10-100".
std::string ratioBucket(int64_t part, int64_t whole);

// The jitter (ms, -1 when no stream received) and the loss (percent with one decimal, -1
// when no packet moved) of the voices between two readings, over the SSRCs both know.
struct VoiceSince {
  int jitter_ms = -1;
  double loss = -1;
};
VoiceSince voiceSince(const std::map<uint32_t, InboundCount>& now,
                      const std::optional<std::map<uint32_t, InboundCount>>& before);
// The microphone's loss from the server's newest report (fraction lost 0..255 arrived at
// `at`, Unix nanoseconds, 0 for none) in percent with one decimal; -1 without a report in
// the 5 s before now.
double micLossPercent(int fraction_lost, int64_t at, int64_t now);

// The voice playback totals, in samples per channel at 48 kHz.
struct Played {
  int64_t decoded = 0;
  int64_t concealed = 0;
  int64_t repaired = 0;
  int64_t starved = 0;  // output samples voices waited after running dry
};

// The running minute of the heard voices of one connection ("voice_sampled").
class VoiceMinute {
 public:
  // Counting from zero: the first minute of a connection.
  VoiceMinute(TimePoint start, Played played) : start_(start), played_(played) {}
  // Takes one tick's voice counts; once `every` has passed since the minute began, starts
  // the next one and answers the properties when voice packets were expected.
  std::optional<Json> observe(TimePoint now, const std::map<uint32_t, InboundCount>& counts, Duration rtt,
                              const Played& played, int size, Duration every);

 private:
  TimePoint start_;
  std::optional<std::map<uint32_t, InboundCount>> from_;
  std::optional<std::map<uint32_t, InboundCount>> last_;
  Played played_;
  Duration rtt_sum_{};
  int64_t rtt_n_ = 0;
  double jitter_ = 0;  // seconds
};

// The encoder kind of an encoder's name ("openh264", ...).
std::string encoderKind(std::string_view encoder);
// "software", "hardware" or "unknown" for an encoder kind.
std::string encoderClass(std::string_view kind);
// "display" or "window" from a source id ("display:1"), else "other".
std::string shareSourceKind(std::string_view source_id);

// "share.started".
Json shareStartedLine(std::string_view encoder, std::string_view source_id, int most_lines, int fps,
                      bool with_sound, int most_layers);
// "share.cut".
Json shareCutLine(int64_t from_bps, int64_t to_bps, std::string_view limit, const bwe::Snapshot& est);
// Adds the estimator's "state" and "usage" when it has them.
void withEstimatorState(Json& properties, const bwe::Snapshot& est);

// When a change of the share's bitrate is a cut worth a warning: to less than three
// quarters of a bitrate of at least 1 bit/s, not by the ceiling, 5 s after the last one.
class ShareCuts {
 public:
  // "share.cut" when due, else none.
  std::optional<Json> changed(int64_t from_bps, int64_t to_bps, std::string_view limit, const bwe::Snapshot& est,
                              TimePoint now);

 private:
  std::optional<TimePoint> last_;
};

// A share layer's sender, as "share.layers" sees it.
struct LayerSender {
  bool sending = false;  // not paused
  FrameStats measured;
};
// "share.layers": the layer run, each layer's sender (top first; none where a layer has
// none) and the layers the service wants (none: all).
Json shareLayersLine(const LayerRun& run, const std::vector<std::optional<LayerSender>>& senders,
                     const std::optional<std::vector<bool>>& wanted, TimePoint now);

// Per layer from the top: totals sent so far and the last second's figures.
using LayerReader = std::function<std::vector<std::pair<SharedOut, FrameStats>>()>;

// The minute summary of a share ("share_sampled").
class ShareMinute {
 public:
  std::optional<Json> tick(TimePoint now, std::string_view reason, std::string_view encoder, Duration every,
                           const LayerReader& layers);

 private:
  TimePoint start_{};
  std::vector<SharedOut> from_;
  std::map<std::string, int64_t> limits_;
};

// The running share's accumulator of report lines. Lock: mu_ guards every field after it.
class ShareLog {
 public:
  // `encoder` is the encoder kind (encoderKind of its name).
  ShareLog(TimePoint started, FrameStats base, std::string encoder);

  // "share.stats" every 30 s, else none.
  std::optional<Json> tick(int64_t target_bps, std::string_view limit, int rung_height, int rung_fps,
                           TimePoint now, const bwe::Snapshot& est, const FrameStats& top);
  // "share_sampled" once per sampling period, else none.
  std::optional<Json> minute(TimePoint now, std::string_view reason, Duration every, const LayerReader& layers);
  void stepped();
  // "share.ended".
  Json ended(const FrameStats& top, TimePoint now);

 private:
  const TimePoint started_;
  const FrameStats base_;
  const std::string encoder_;
  std::mutex mu_;
  int64_t ticks_ = 0;
  double sum_kbps_ = 0;
  int64_t low_ticks_ = 0;
  int64_t min_kbps_ = 0;
  int64_t steps_ = 0;
  TimePoint last_at_{};
  int64_t last_keys_ = 0;
  ShareMinute sampled_;
};

std::shared_ptr<ShareLog> newShareLog(TimePoint started, FrameStats base, std::string encoder);

// A watched stream's report lines.
class WatchLog {
 public:
  explicit WatchLog(TimePoint started);
  // "watch.stats" once 30 s have passed since the last line, else none.
  std::optional<Json> due(TimePoint now, int64_t bps, double fps, Duration patience, const WatchStats& stats);
  // "watch.ended".
  Json ended(TimePoint now, const WatchStats& stats);

 private:
  TimePoint started_;
  TimePoint last_at_;
  WatchStats last_{};
};

// The minute summary of a watched stream ("video_sampled").
class WatchMinute {
 public:
  WatchMinute() = default;
  // From the view's start, with the track's counts then (known or not).
  WatchMinute(TimePoint start, InboundCount in, bool in_ok) : start_(start), in_(in), in_ok_(in_ok) {}
  // Always a map; the minute restarts at now.
  Json take(TimePoint now, int64_t received, int64_t lost, bool counts_known, bool camera, bool limited,
            double jitter, const WatchStats& stats);

 private:
  TimePoint start_{};
  WatchStats from_{};
  InboundCount in_{};
  bool in_ok_ = false;
};

}  // namespace orvy::media
