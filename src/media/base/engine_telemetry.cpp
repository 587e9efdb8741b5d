// The report lines of sharing and watching, and the share's and the watch's running sums.
#include "media/base/engine_telemetry.h"

#include <algorithm>
#include <cctype>

namespace orvy::media {

namespace {

// Keeps the fraction, unlike WholeMs, which cuts 1.9 ms to 1.
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

int64_t WholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Case-sensitive, so encoderKind lowers the name first.
bool Has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

constexpr Duration kStatsEvery = std::chrono::seconds(30);
// Actions of the share's first seconds run at the start bitrate and say nothing of the
// path.
constexpr Duration kSettled = std::chrono::seconds(5);
// Shortest time between two reported cuts.
constexpr Duration kCutGap = std::chrono::seconds(5);

}  // namespace

// The first match wins, so the order matters: the low-latency VideoToolbox test must precede the
// plain one, or it would never be reached.
std::string encoderKind(std::string_view encoder) {
  std::string name(encoder);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (Has(name, "videotoolbox") && Has(name, "low-latency")) return "videotoolbox_low_latency";
  if (Has(name, "videotoolbox")) return "videotoolbox";
  if (Has(name, "software") || Has(name, "openh264")) return "openh264";
  if (Has(name, "nvidia") || Has(name, "nvenc")) return "nvidia";
  if (Has(name, "amd") || Has(name, "amf") || Has(name, "radeon")) return "amd";
  if (Has(name, "intel") || Has(name, "quick sync") || Has(name, "qsv")) return "intel";
  return "other";
}

std::string shareSourceKind(std::string_view source_id) {
  // Without a colon, find gives npos and the whole id is taken as the kind.
  std::string_view kind = source_id.substr(0, source_id.find(':'));
  if (kind == "display" || kind == "window") return std::string(kind);
  return "other";
}

Json shareStartedLine(std::string_view encoder, std::string_view source_id, int most_lines, int fps,
                      bool with_sound, int most_layers) {
  return Json{{"encoder", encoderKind(encoder)},
              {"source", shareSourceKind(source_id)},
              {"height", most_lines},
              {"fps", fps},
              {"sound", with_sound},
              {"layers", most_layers}};
}

// Usage is added only together with a state; an estimate without a state leaves the properties as
// they are.
void withEstimatorState(Json& properties, const bwe::Snapshot& est) {
  if (est.State.empty()) return;
  properties["state"] = est.State;
  if (!est.Usage.empty()) properties["usage"] = est.Usage;
}

// Rates are cut to whole kbit/s, so 1999 bit/s reads as 1, and the loss fraction becomes a
// percentage: 0.02 gives 2.
Json shareCutLine(int64_t from_bps, int64_t to_bps, std::string_view limit, const bwe::Snapshot& est) {
  Json out{{"from_kbps", from_bps / 1000},
           {"to_kbps", to_bps / 1000},
           {"limit", limit},
           {"est_kbps", est.Target / 1000},
           {"acked_kbps", est.Acked / 1000},
           {"rtt_ms", WholeMs(est.RTT)},
           {"loss_pct", est.Loss * 100}};
  withEstimatorState(out, est);
  return out;
}

// With from_bps at 4000000 the threshold is 3000000: a change to exactly that is not reported, one
// to 2999999 is.
std::optional<Json> ShareCuts::changed(int64_t from_bps, int64_t to_bps, std::string_view limit,
                                       const bwe::Snapshot& est, TimePoint now) {
  // The ceiling is the user's own choice of quality, not the path failing.
  if (from_bps < 1 || to_bps >= from_bps * 3 / 4 || limit == "ceiling") return std::nullopt;
  // A cut dropped here leaves last_ alone, so the gap runs from the last reported cut and a steady
  // series of cuts can't silence the line for good.
  if (last_ && now - *last_ < kCutGap) return std::nullopt;
  last_ = now;
  return shareCutLine(from_bps, to_bps, limit, est);
}

Json shareLayersLine(const LayerRun& run, const std::vector<std::optional<LayerSender>>& senders,
                     const std::optional<std::vector<bool>>& wanted, TimePoint now) {
  // Null both for an index past the end and for a layer with no sender, so callers need one check
  // only.
  auto sender = [&](size_t i) -> const LayerSender* { return i < senders.size() && senders[i] ? &*senders[i] : nullptr; };
  // No list means all layers are wanted, but an empty list means the top one is not.
  const bool top_wanted = !wanted || (!wanted->empty() && (*wanted)[0]);
  const LayerSender* top = sender(0);
  Json out{{"top_on", top != nullptr && top_wanted && top->sending}, {"layers", run.most}};
  int64_t failed = 0;
  // Lower layers start at index 0 while senders have the top there, so lower[0] pairs with
  // senders[1] and is written as "l1_".
  for (size_t i = 0; i < run.lower.size(); ++i) {
    const LayerRun::Lower& l = run.lower[i];
    const std::string key = "l" + std::to_string(i + 1) + "_";
    const LayerSender* s = sender(i + 1);
    out[key + "on"] = l.running;
    out[key + "height"] = l.height;
    // A stopped layer reports 0, not the last rate its sender measured.
    out[key + "kbps"] = l.running && s != nullptr ? s->measured.bitrate / 1000 : 0;
    // Counts layers still barred at this moment, not failures over the whole share.
    if (now < l.failed_until) ++failed;
  }
  out["failed"] = failed;
  return out;
}

// last_keys_ starts from the base, so the first stats line leaves out keyframes the sender made
// before this log began.
ShareLog::ShareLog(TimePoint started, FrameStats base, std::string encoder)
    : started_(started), base_(base), encoder_(std::move(encoder)), last_at_(started), last_keys_(base.keyframes) {}

std::shared_ptr<ShareLog> newShareLog(TimePoint started, FrameStats base, std::string encoder) {
  return std::make_shared<ShareLog>(started, base, std::move(encoder));
}

// Every call feeds the sums that ended() reports, whether or not a line is due. Skipping calls
// between lines would therefore distort the average and the low share.
std::optional<Json> ShareLog::tick(int64_t target_bps, std::string_view limit, int rung_height, int rung_fps,
                                   TimePoint now, const bwe::Snapshot& est, const FrameStats& top) {
  std::lock_guard lock(mu_);
  const int64_t kbps = target_bps / 1000;
  ++ticks_;
  sum_kbps_ += static_cast<double>(kbps);
  // The average takes in the start-up ticks too; only the minimum and the low count wait for the
  // path to settle.
  if (now - started_ > kSettled) {
    // Zero stands for no minimum yet.
    if (min_kbps_ == 0 || min_kbps_ > kbps) min_kbps_ = kbps;
    if (kbps < 1000) ++low_ticks_;
  }
  if (now - last_at_ < kStatsEvery) return std::nullopt;
  // The next period runs from this tick, not from the ideal 30 s mark, so a late tick shifts the
  // following lines.
  last_at_ = now;
  // Keyframes are reported as growth since the previous line; the other sender figures are passed
  // on as they stand.
  const int64_t keys = top.keyframes - last_keys_;
  last_keys_ = top.keyframes;
  Json out{{"target_kbps", kbps},
           {"sent_kbps", top.bitrate / 1000},
           {"est_kbps", est.Target / 1000},
           {"acked_kbps", est.Acked / 1000},
           {"rtt_ms", WholeMs(est.RTT)},
           {"loss_pct", est.Loss * 100},
           {"pacer_ms", WholeMs(est.PacerDelay)},
           {"width", top.width},
           {"height", top.height},
           {"fps", top.fps},
           {"rung_height", rung_height},
           {"rung_fps", rung_fps},
           {"keyframes", keys},
           {"limit", limit},
           {"encoder", encoder_}};
  if (!est.State.empty()) out["state"] = est.State;
  return out;
}

// The reader is handed on with mu_ held, so it must not call back into this log: the mutex is not
// recursive.
std::optional<Json> ShareLog::minute(TimePoint now, std::string_view reason, Duration every,
                                     const LayerReader& layers) {
  std::lock_guard lock(mu_);
  return sampled_.tick(now, reason, encoder_, every, layers);
}

// Adds to the "steps" total, which appears only in the closing line.
void ShareLog::stepped() {
  std::lock_guard lock(mu_);
  ++steps_;
}

// Frames and keyframes are taken relative to base_, so a sender that was already running doesn't
// credit earlier output to this share.
Json ShareLog::ended(const FrameStats& top, TimePoint now) {
  std::lock_guard lock(mu_);
  // Counting the first 5 s as 20 actions is only right at full pace; a start-up with fewer
  // actions must not come out above all of the time.
  double low_pct = 0;
  // With 120 ticks of which 25 were low, this gives 25 / 100, or 25 percent. With 22 ticks and 5
  // low it would give 250, hence the cap; 20 ticks or fewer leave 0.
  if (ticks_ > 20) low_pct = std::min(static_cast<double>(low_ticks_) / static_cast<double>(ticks_ - 20) * 100, 100.0);
  return Json{{"seconds", std::chrono::duration_cast<std::chrono::seconds>(now - started_).count()},
              {"avg_kbps", ticks_ > 0 ? static_cast<int64_t>(sum_kbps_ / static_cast<double>(ticks_)) : 0},
              {"min_kbps", min_kbps_},
              {"low_pct", low_pct},
              {"steps", steps_},
              {"keyframes", top.keyframes - base_.keyframes},
              {"frames", top.frames - base_.frames},
              {"encoder", encoder_}};
}

WatchLog::WatchLog(TimePoint started) : started_(started), last_at_(started) {}

// Losses, freezes, frozen time and rebuilt packets are growth since the last line, so `stats` must
// carry running totals. Rate, fps and picture size are current values.
std::optional<Json> WatchLog::due(TimePoint now, int64_t bps, double fps, Duration patience, const WatchStats& stats) {
  if (now - last_at_ < kStatsEvery) return std::nullopt;
  last_at_ = now;
  Json out{{"kbps", bps / 1000},
           {"fps", fps},
           {"width", stats.width},
           {"height", stats.height},
           {"lost", stats.lost - last_.lost},
           {"freezes", stats.freezes - last_.freezes},
           {"frozen_ms", WholeMs(stats.frozen - last_.frozen)},
           {"patience_ms", WholeMs(patience)},
           {"rebuilt", stats.rebuilt - last_.rebuilt}};
  // Moves the baseline only when a line goes out; moving it on every call would lose the counts
  // gathered between lines.
  last_ = stats;
  return out;
}

// Reports totals for the whole watch, regardless of what due() has already sent.
Json WatchLog::ended(TimePoint now, const WatchStats& stats) {
  // The fraction is kept for the average: 750000 bytes over 10 s give 600 kbit/s. A watch of no
  // length reports 0 instead of dividing by zero.
  const double s = Seconds(now - started_);
  return Json{{"seconds", static_cast<int64_t>(s)},
              {"frames", stats.frames},
              {"lost", stats.lost},
              {"freezes", stats.freezes},
              {"frozen_ms", WholeMs(stats.frozen)},
              {"avg_kbps", s > 0 ? static_cast<int64_t>(8 * static_cast<double>(stats.bytes) / s / 1000) : 0}};
}

}  // namespace orvy::media
