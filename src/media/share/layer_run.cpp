/*
 * Runs the lower layers of a share as a small state machine driven once per round. After a plan,
 * needs splits the budget from the smallest layer upwards and leaves need, room and give in each
 * entry; control reads need and room to hold, start or stop layers; topUp then turns give plus the
 * spare budget into encoder bitrates. That order matters, since each step works on numbers the one
 * before it left behind. Entry k of the plan is layer k + 1 everywhere, because layer 0 is the top
 * picture.
 */
#include "media/share/layer_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media/share/share_timers.h"

namespace orvy::media {

namespace {
using namespace std::chrono_literals;
using namespace share;
int64_t Kbps(int64_t bps) { return bps / 1000; }
}  // namespace

bool wantedAt(const std::optional<std::vector<bool>>& wanted, int i) {
  if (!wanted) return true;
  return i >= 0 && static_cast<size_t>(i) < wanted->size() && (*wanted)[static_cast<size_t>(i)];
}

// Works on whole milliseconds, so anything shorter prints as "0s". 90,500 ms gives "1m30.5s" and
// 3,600,000 ms gives "1h0m0s".
std::string DurationText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  ms = std::abs(ms);
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    char buf[8];
    // The padding keeps the place value: 50 ms becomes ".050", then ".05" once the zeros are
    // trimmed. The trim stops before the dot because frac is not 0 here.
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    secs += f;
  }
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + secs + "s";
}

LowerLayers::LowerLayers(int most, std::function<void(const std::string&)> log)
    : most_(std::clamp(most, 1, 3)), log_(std::move(log)) {}

// Rebuilds the entries from nothing: running flags, holds and failure waits are forgotten and the
// capture is not told, so running layers have to be stopped first. 1920x1080 at 60 fps with three
// layers allowed gives 960x540 at 60 and 640x360 at 30.
void LowerLayers::plan(int w, int h, int fps) {
  std::vector<LayerSpec> specs;
  if (Even(h / 2) > 400) specs.push_back({Even(h / 2), fps});
  if (h > 360) specs.push_back({360, std::min(fps, 30)});
  const auto keep = static_cast<size_t>(most_ - 1);
  // Drops from the front, so the smallest layer survives a tight limit: with two layers in all,
  // 1080p keeps only 360p.
  if (specs.size() > keep) specs.erase(specs.begin(), specs.end() - static_cast<std::ptrdiff_t>(keep));
  low_.clear();
  for (const LayerSpec& s : specs) {
    Lower l;
    l.spec = s;
    l.width = h > 0 ? Even(static_cast<int>(int64_t{w} * s.height / h)) : 0;
    l.up_wait = 10s;
    low_.push_back(l);
  }
  planned_ = true;
}

// Goes from the last layer up, so the smallest is served first. A layer that is not running takes
// nothing but still gets its need and room, which holdStep needs to judge a return.
int64_t LowerLayers::needs(const ShareSenders& senders, int64_t budget, TimePoint now, int top_fps) {
  int64_t left = budget, sum = 0;
  for (size_t k = low_.size(); k-- > 0;) {
    Lower& l = low_[k];
    const size_t i = k + 1;
    double rate = top_fps;
    if (l.running && i < senders.size() && senders[i]) rate = senders[i]->Measured(now).fresh_fps;
    double f = std::min<double>(l.spec.fps, std::max(rate, 5.0));
    // Bits grow with the square root of the frame rate, not in step with it: 640x360 needs 345,600
    // bps at 30 fps and about 141,000 at 5.
    l.need = static_cast<int64_t>(f * l.width * l.spec.height * 0.05 * std::sqrt(30.0 / f));
    l.room = left;
    l.give = 0;
    if (l.running) {
      l.give = std::min(left, l.need);
      // The last layer gets its minimum even from an empty budget, so the returned sum can exceed
      // the budget.
      if (k == low_.size() - 1) l.give = std::max(l.give, kLowestBps);
    }
    left = std::max<int64_t>(left - l.give, 0);
    sum += l.give;
  }
  return sum;
}

// Holding and returning use different thresholds so a layer does not flap. With a need of
// 1,000,000 bps it goes on hold after 1.5 s below 750,000 or 0.5 s below 400,000, and comes back
// after 6 s at 1,350,000 or more.
const char* LowerLayers::holdStep(Lower& l, bool increasing, TimePoint now) {
  const auto room = static_cast<double>(l.room), need = static_cast<double>(l.need);
  if (!l.held) {
    Run(l.down_since, room < 0.75 * need, now);
    Run(l.drop_since, room < 0.4 * need, now);
    if (!RanFor(l.down_since, now, 1500ms) && !RanFor(l.drop_since, now, 500ms)) return nullptr;
    // A layer held again within 30 s of its return waits twice as long next time: 10, 20, 40, 80,
    // then 120 s at most.
    l.up_wait = Set(l.back_at) && now - l.back_at < 30s ? std::min<Duration>(l.up_wait * 2, 120s) : Duration(10s);
    l.held = true;
    l.held_at = now;
    l.down_since = l.drop_since = l.up_since = TimePoint{};
    return "on hold";
  }
  Run(l.up_since, room >= 1.35 * need, now);
  const bool settled = Set(l.up_since) && now - l.up_since >= 6s && now - l.held_at >= l.up_wait;
  // While the caller reports an increase, a long enough hold ends whatever the room is.
  const bool rising = increasing && now - l.held_at >= std::max<Duration>(l.up_wait, 30s);
  if (!settled && !rising) return nullptr;
  l.held = false;
  l.back_at = now;
  l.down_since = l.drop_since = l.up_since = TimePoint{};
  return "back";
}

namespace {
bool CanGoOut(const std::optional<std::vector<bool>>& wanted, int slots, int i) {
  return i < slots && wantedAt(wanted, i);
}
}  // namespace

int LowerLayers::lastOut(const std::optional<std::vector<bool>>& wanted, int slots) const {
  for (int k = static_cast<int>(low_.size()); k-- > 0;) {
    if (CanGoOut(wanted, slots, k + 1)) return k;
  }
  return -1;
}

int LowerLayers::floor(const std::optional<std::vector<bool>>& wanted, int slots, const LayerFrames& frames) const {
  if (!planned_ || low_.empty() || !CanGoOut(wanted, slots, 1)) return 0;
  // Layer 1 passed the check above, so lastOut finds at least that one and the cast never sees -1.
  const auto k = static_cast<size_t>(lastOut(wanted, slots));
  const Lower& l = low_[k];
  const TimePoint latest = TimePoint{} + std::chrono::nanoseconds(frames.at[k + 1].load());
  return l.running && latest > l.started ? tallest() : 0;
}

void LowerLayers::logChange(size_t k, const char* change) const {
  const Lower& l = low_[k];
  log_("share: layer " + std::to_string(k + 1) + " (" + std::to_string(l.spec.height) + "p" +
       std::to_string(l.spec.fps) + ") " + change + " (" + std::to_string(Kbps(l.room)) + " of the " +
       std::to_string(Kbps(l.need)) + " kbps it needs left)");
}

LowerLayers::Control LowerLayers::control(CaptureRun& capture, const ShareSenders& senders,
                                          const LayerFrames& frames,
                                          const std::optional<std::vector<bool>>& wanted, int slots,
                                          bool increasing, TimePoint now) {
  Control out;
  // The last layer that can go out carries the share when all above it hold: it never
  // holds, and one held while a layer below it could still go out comes back now.
  const int last = lastOut(wanted, slots);
  for (size_t k = 0; k < low_.size(); ++k) {
    Lower& l = low_[k];
    const int i = static_cast<int>(k + 1);
    if (static_cast<size_t>(i) >= senders.size() || !senders[static_cast<size_t>(i)]) continue;
    VideoSender& sender = *senders[static_cast<size_t>(i)];
    if (static_cast<int>(k) != last) {
      if (const char* change = holdStep(l, increasing, now)) logChange(k, change);
    } else if (l.held) {
      l.held = false;
      l.back_at = now;
      l.down_since = l.drop_since = l.up_since = TimePoint{};
      logChange(k, "back");
    }
    bool want = wantedAt(wanted, i) && !(now < l.failed_until) && !l.held && i < slots;
    if (l.running) {
      const int64_t latest_ns = frames.at[static_cast<size_t>(i)].load();
      const TimePoint latest = TimePoint{} + std::chrono::nanoseconds(latest_ns);
      if (latest_ns != 0 && latest > l.started) l.fail_wait = Duration::zero();
      // Silence counts from the later of the start and the last frame, so a frame from before a
      // restart does not make the new run look stalled.
      const TimePoint since = latest_ns != 0 ? std::max(l.started, latest) : l.started;
      if (want && now - since > 3s) {
        // Repeated failures wait 15, 30, 60, 120, 240, then 300 s; a frame since the start resets
        // this to 15.
        l.fail_wait = std::clamp<Duration>(l.fail_wait * 2, 15s, 300s);
        l.failed_until = now + l.fail_wait;
        log_("share: layer " + std::to_string(i) + " (" + std::to_string(l.spec.height) + "p" +
             std::to_string(l.spec.fps) + ") made no frame for " +
             DurationText(std::chrono::round<std::chrono::seconds>(now - since)) + "; trying it again in " +
             DurationText(l.fail_wait));
        want = false;
      }
    } else if (Set(l.failed_until) && !(now < l.failed_until)) {
      l.failed_until = TimePoint{};
    }
    if (want && !l.running) {
      // stop zeroes the bitrate, so each restart begins from the current need, not the old rate.
      if (l.bitrate == 0) l.bitrate = std::max(l.need, kLowestBps);
      capture.setLayer(i, l.spec.height, l.spec.fps, static_cast<int>(l.bitrate));
      sender.SetSending(true);
      l.running = true;
      l.started = now;
      out.changed = true;
    } else if (!want && l.running) {
      stop(capture, senders, k);
      out.changed = true;
    }
  }
  int lowest = 0;
  for (size_t k = 0; k < low_.size(); ++k) {
    if (low_[k].running) lowest = static_cast<int>(k + 1);
  }
  lowest_ = lowest;
  out.lowest = lowest;
  return out;
}

void LowerLayers::stop(CaptureRun& capture, const ShareSenders& senders, size_t k) {
  const int i = static_cast<int>(k + 1);
  capture.setLayer(i, 0, 0, 0);
  if (static_cast<size_t>(i) < senders.size() && senders[static_cast<size_t>(i)]) {
    senders[static_cast<size_t>(i)]->SetSending(false);
  }
  low_[k].running = false;
  low_[k].bitrate = 0;
}

// Spare bits also go to the smallest layer first, up to a ceiling. 640x360 at 30 fps with 345,600
// given can take 276,480 more, to 622,080; the rest moves up.
void LowerLayers::topUp(CaptureRun& capture, int64_t spare, TimePoint now) {
  const int lowest = lowest_.load();
  for (size_t k = low_.size(); k-- > 0;) {
    Lower& l = low_[k];
    if (!l.running) continue;
    auto ceiling = static_cast<int64_t>(static_cast<double>(int64_t{l.width} * l.spec.height * l.spec.fps) * 0.09);
    ceiling = std::max<int64_t>(ceiling, 300'000);
    const int64_t extra = std::min(std::max<int64_t>(spare, 0), std::max<int64_t>(ceiling - l.give, 0));
    spare -= extra;
    int64_t rate = l.give + extra;
    if (static_cast<int>(k + 1) == lowest) {
      // Only the lowest running layer follows the viewer estimate, and an estimate of 0 or less
      // sets no cap. Bits cut here are not handed to the layers above.
      if (int64_t viewer = capAt(now); viewer > 0) rate = std::max(std::min(viewer, l.give + extra), kLowestBps);
    }
    const double base = l.bitrate == 0 ? 1.0 : static_cast<double>(l.bitrate);
    const double change = static_cast<double>(rate - l.bitrate) / base;
    // Small changes are not sent, and cuts pass sooner than raises: from 600,000 bps, a raise
    // needs 630,000 but a cut only 588,000.
    if (change >= 0.05 || change <= -0.02) {
      capture.setBitrate(static_cast<int>(k + 1), static_cast<int>(rate));
      l.bitrate = rate;
    }
  }
}

// A held or failing layer is told with height 0 to keep its position in the list; one that is
// merely unwanted keeps its real height. The top entry remains even with no slots.
std::vector<LayerSpec> LowerLayers::told(int top_height, int top_fps, int slots, TimePoint now) const {
  std::vector<LayerSpec> out{{top_height, top_fps}};
  if (planned_) {
    for (const Lower& l : low_) {
      out.push_back(l.held || now < l.failed_until ? LayerSpec{0, l.spec.fps} : l.spec);
    }
  } else {
    for (int i = 1; i < most_; ++i) out.push_back({0, 0});
  }
  out.resize(static_cast<size_t>(std::max(1, std::min(slots, static_cast<int>(out.size())))));
  return out;
}

void LowerLayers::stopAll(CaptureRun& capture, const ShareSenders& senders) {
  for (size_t k = 0; k < low_.size(); ++k) {
    if (low_[k].running) stop(capture, senders, k);
  }
  lowest_ = 0;
}

void LowerLayers::onREMB(int64_t bps, TimePoint at) {
  std::lock_guard lock(mu_);
  viewer_.note(bps, at);
}

int64_t LowerLayers::capAt(TimePoint now) {
  std::lock_guard lock(mu_);
  return viewer_.at_most(now);
}

// Reads the plan without a lock, so it must not overlap with calls that change it.
LayerRun LowerLayers::snapshot() const {
  LayerRun run;
  run.most = most_;
  for (const Lower& l : low_) run.lower.push_back({l.spec.height, l.running, l.failed_until});
  return run;
}

}  // namespace orvy::media
