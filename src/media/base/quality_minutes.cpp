// The per-minute quality counters ("voice_sampled", "video_sampled", "share_sampled") and
// the figures of the 2 s connection line they share.
#include <algorithm>
#include <cmath>

#include "media/base/engine_telemetry.h"

namespace orvy::media {

namespace {

double InSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Cuts off the fraction: 1.9 ms gives 1.
int64_t InWholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Growth of a cumulative count; one that fell (late packets, a bad report) grew by nothing.
int64_t Growth(int64_t now, int64_t before) { return std::max<int64_t>(now - before, 0); }

// round(1000 × x) / 10, halves away from zero: a percentage with one decimal.
double Tenths(double fraction) { return std::round(1000 * fraction) / 10; }

}  // namespace

// Turns a share into a coarse label: 3 of 400 is 0.75 %, so "0-1". A part or whole of zero or less
// gives "0".
std::string ratioBucket(int64_t part, int64_t whole) {
  if (part <= 0 || whole <= 0) return "0";
  // In this order, so that exactly 1 % and exactly 10 % land on the upper bucket.
  double p = static_cast<double>(part) * 100 / static_cast<double>(whole);
  if (p < 1) return "0-1";
  if (p < 5) return "1-5";
  if (p < 10) return "5-10";
  return "10-100";
}

// Sums what the streams lost and received between two readings. 3 lost and 197 received give 3 /
// 200, a loss of 1.5 %. With no earlier reading, or no growth at all, the default VoiceSince comes
// back.
VoiceSince voiceSince(const std::map<uint32_t, InboundCount>& now,
                      const std::optional<std::map<uint32_t, InboundCount>>& before) {
  if (!before) return {};
  int64_t lost = 0, received = 0;
  double jitter = -1;
  for (const auto& [ssrc, c] : now) {
    auto it = before->find(ssrc);
    // A stream first seen now has no start to measure from, so its totals would overstate the
    // interval.
    if (it == before->end()) continue;
    lost += Growth(c.lost, it->second.lost);
    int64_t got = Growth(c.received, it->second.received);
    received += got;
    // The worst jitter among streams that received something. It stays -1 when the counts grew by
    // losses alone.
    if (got > 0) jitter = std::max(jitter, 1000 * c.jitter);
  }
  if (lost + received == 0) return {};
  return {static_cast<int>(std::lround(jitter)), Tenths(static_cast<double>(lost) / static_cast<double>(lost + received))};
}

// Converts a loss given in 256ths to a percentage: 64 gives 25.0. The result is -1 when `at` is
// zero or lies more than 5 s before `now`.
double micLossPercent(int fraction_lost, int64_t at, int64_t now) {
  constexpr int64_t kFresh = 5'000'000'000;  // ns
  if (at == 0 || now - at > kFresh) return -1;
  return Tenths(static_cast<double>(std::clamp(fraction_lost, 0, 255)) / 256);
}

// Gathers round-trip times and jitter on each call, and returns the event on the call that finds
// `every` elapsed. last_ holds the previous call's counts, for spotting streams that are
// receiving; from_ holds those at the interval's start, for the loss.
std::optional<Json> VoiceMinute::observe(TimePoint now, const std::map<uint32_t, InboundCount>& counts,
                                         Duration rtt, const Played& played, int size, Duration every) {
  if (rtt > Duration::zero()) {
    rtt_sum_ += rtt;
    ++rtt_n_;
  }
  for (const auto& [ssrc, c] : counts) {
    int64_t before = 0;
    if (last_) {
      if (auto it = last_->find(ssrc); it != last_->end()) before = it->second.received;
    }
    // Only a stream that received packets since the last call counts, so the old jitter of a
    // silent one is not carried into a new interval.
    if (c.received > before) jitter_ = std::max(jitter_, c.jitter);
  }
  last_ = counts;
  if (now - start_ < every) return std::nullopt;

  int64_t lost = 0, expected = 0;
  int64_t worst_lost = 0, worst_expected = 0;
  bool worst = false;
  for (const auto& [ssrc, c] : counts) {
    InboundCount from;
    if (from_) {
      if (auto it = from_->find(ssrc); it != from_->end()) from = it->second;
    }
    int64_t l = Growth(c.lost, from.lost);
    // Expected packets are those received plus those lost.
    int64_t e = Growth(c.received, from.received) + l;
    lost += l;
    expected += e;
    // Too few packets say nothing about a stream; among the rest the first of the highest
    // ratios stays (l / e > wl / we, cross-multiplied).
    if (e >= 50 && (!worst || l * worst_expected > worst_lost * e)) {
      // With 1 of 50 held as worst, 3 of 100 replaces it because 3 × 50 > 1 × 100. An equal ratio
      // does not.
      worst = true;
      worst_lost = l;
      worst_expected = e;
    }
  }
  // The finished interval's values are copied before the reset, as the event below still needs
  // them.
  const Played before = played_;
  const double jitter = jitter_;
  const Duration rtt_sum = rtt_sum_;
  const int64_t rtt_n = rtt_n_;
  start_ = now;
  from_ = last_ = counts;
  played_ = played;
  rtt_sum_ = Duration::zero();
  rtt_n_ = 0;
  jitter_ = 0;
  // Checked after the reset, so an interval without packets sends nothing and the next one still
  // starts afresh.
  if (expected == 0) return std::nullopt;

  Json out{{"size", size}, {"loss", ratioBucket(lost, expected)}, {"jitter", static_cast<int64_t>(jitter * 1000 + 0.5)}};
  if (worst) out["loss_worst"] = ratioBucket(worst_lost, worst_expected);
  // Repaired audio counts towards the whole but not as concealed.
  int64_t silent = Growth(played.starved, before.starved) + Growth(played.concealed, before.concealed);
  int64_t all = silent + Growth(played.repaired, before.repaired) + Growth(played.decoded, before.decoded);
  if (all > 0) out["concealed"] = ratioBucket(silent, all);
  if (rtt_n > 0) out["rtt"] = InWholeMs(rtt_sum / rtt_n);
  return out;
}

// Reports what was watched since the previous take, then makes the present totals the next
// starting point. Frame rate is rounded and bit rate cut off: 1799 frames in 60 s give 30 fps,
// 9,000,000 bytes give 1200 kbps.
Json WatchMinute::take(TimePoint now, int64_t received, int64_t lost, bool counts_known, bool camera, bool limited,
                       double jitter, const WatchStats& stats) {
  const double s = InSeconds(now - start_);
  Json out{{"kind", camera ? "camera" : "screen"},
           {"fps", s > 0 ? static_cast<int64_t>(static_cast<double>(stats.frames - from_.frames) / s + 0.5) : 0},
           {"freezes", stats.freezes - from_.freezes},
           {"frozen_ms", InWholeMs(stats.frozen - from_.frozen)},
           {"kbps", s > 0 ? static_cast<int64_t>(8 * static_cast<double>(stats.bytes - from_.bytes) / s / 1000) : 0},
           {"limited", limited}};
  if (stats.height > 0) out["height"] = stats.height;
  // Loss needs known counts at both ends of the interval; otherwise the key is left out.
  if (in_ok_ && counts_known) {
    int64_t l = Growth(lost, in_.lost);
    int64_t expected = Growth(received, in_.received) + l;
    if (expected > 0) out["loss"] = ratioBucket(l, expected);
  }
  start_ = now;
  from_ = stats;
  in_ = {received, lost, jitter};
  in_ok_ = counts_known;
  return out;
}

std::string encoderClass(std::string_view kind) {
  if (kind == "openh264") return "software";
  if (kind == "other") return "unknown";
  return "hardware";
}

// The first call only opens the interval. Each later one tallies its limit reason, and the one
// that finds `every` elapsed reads the layers again and builds the event from their growth.
std::optional<Json> ShareMinute::tick(TimePoint now, std::string_view reason, std::string_view encoder, Duration every,
                                      const LayerReader& layers) {
  auto totals = [](const std::vector<std::pair<SharedOut, FrameStats>>& read) {
    std::vector<SharedOut> out;
    for (const auto& layer : read) out.push_back(layer.first);
    return out;
  };
  // A start_ at the clock's zero means that no interval is open yet.
  if (start_ == TimePoint{}) {
    start_ = now;
    from_ = totals(layers());
    limits_.clear();
    return std::nullopt;
  }
  ++limits_[reason == "bandwidth" ? "bandwidth" : reason == "overshoot" ? "encoder" : "none"];
  if (now - start_ < every) return std::nullopt;

  const std::vector<std::pair<SharedOut, FrameStats>> read = layers();
  std::vector<SharedOut> growth;
  int64_t most_frames = 0, total_bytes = 0, sending = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    // Layers are matched by position; one beyond the earlier reading starts from an empty
    // SharedOut.
    SharedOut from = i < from_.size() ? from_[i] : SharedOut{};
    SharedOut g{Growth(read[i].first.bytes, from.bytes), Growth(read[i].first.frames, from.frames)};
    most_frames = std::max(most_frames, g.frames);
    if (g.bytes > 0) {
      ++sending;
      total_bytes += g.bytes;
    }
    growth.push_back(g);
  }
  // The tallest layer that kept at least half the pace of the busiest one.
  std::optional<size_t> shown;
  // The first match wins, so this relies on the layers coming tallest first. With growths of 10,
  // 28 and 30 frames the first fails (20 < 30) and the second is shown (56 >= 30).
  for (size_t i = 0; i < growth.size() && !shown; ++i) {
    if (growth[i].bytes > 0 && 2 * growth[i].frames >= most_frames) shown = i;
  }
  std::string limit = "none";
  int64_t most = 0;
  for (const char* name : {"none", "bandwidth", "encoder"}) {
    // Strictly greater, so a tie goes to the name listed earlier.
    if (limits_[name] > most) {
      most = limits_[name];
      limit = name;
    }
  }
  const double s = InSeconds(now - start_);
  // Moved on before the return below, so an interval in which no layer sent is dropped, not added
  // to the next.
  start_ = now;
  from_ = totals(read);
  limits_.clear();
  if (!shown || s <= 0) return std::nullopt;

  // Frame rate is that of the shown layer, while the bit rate adds up every sending layer.
  Json out{{"fps", static_cast<int64_t>(static_cast<double>(growth[*shown].frames) / s + 0.5)},
           {"kbps", static_cast<int64_t>(8 * static_cast<double>(total_bytes) / s / 1000)},
           {"layers", sending},
           {"limited", limit},
           {"encoder", encoderClass(encoder)}};
  if (read[*shown].second.height > 0) out["height"] = read[*shown].second.height;
  return out;
}

}  // namespace orvy::media
