/*
 * Turns a rate budget and the encoder's readings into a rung, a bitrate and, at times, a hold for
 * the top layer. The first known picture size lays out the ladder with the best rung at index 0;
 * until then a tick yields a bitrate but no move. A tick takes the lowest of its rate limits, then
 * reports a floor change, checks whether a hold may end, or asks for a step. Conditions have to
 * last before they move anything, so their start times live between ticks and are cleared when the
 * rung or the hold changes.
 */
#include "media/share/share_rate.h"

#include <algorithm>
#include <cmath>

#include "media/share/share_timers.h"

namespace orvy::media {

namespace {
using namespace std::chrono_literals;
using namespace share;
}  // namespace

void ViewerEstimate::note(int64_t value, TimePoint when) {
  streak = (Set(at) && when - at <= 2500ms) ? streak + 1 : 1;
  bps = value;
  at = when;
}

int64_t ViewerEstimate::at_most(TimePoint now) const {
  return streak > 1 && now - at < 3s ? bps : 0;
}

ShareRate::ShareRate(int user_height, int user_fps, Duration up_wait)
    : user_height_(std::max(user_height, 0)), user_fps_(user_fps), up_wait_(up_wait) {}

int64_t ShareRate::initial() { return std::min<int64_t>(ceiling(), 6'000'000); }

int64_t ShareRate::ceiling() {
  std::lock_guard lock(mu_);
  return ceilingLocked();
}

int64_t ShareRate::ceilingLocked() const {
  int64_t product = 0;
  if (!knownLocked()) {
    // A height of 0 is not known before the first picture, so 1440 stands in. At 1080p30 the
    // product is 1080 * 1920 * 30, and 0.09 of it gives 5,598,720 bit/s.
    int64_t h = user_height_ == 0 ? 1440 : user_height_;
    product = h * (h * 16 / 9) * user_fps_;
  } else {
    Size s = sizeLocked(rungs_[cur_]);
    product = int64_t{s.width} * s.height * rungs_[cur_].fps;
  }
  auto value = static_cast<int64_t>(static_cast<double>(product) * 0.09);
  return std::clamp<int64_t>(value, 1'500'000, kTopBps);
}

void ShareRate::learnSize(int w, int h) {
  std::lock_guard lock(mu_);
  learnLocked(w, h);
}

void ShareRate::learnLocked(int w, int h) {
  if (knownLocked() || w == 0 || h == 0) return;
  top_w_ = w;
  top_h_ = h;
  rungs_.clear();
  rungs_.push_back({user_height_, user_fps_});
  // The limit comes from the real picture: 1080 lines give 972, so a user's 0p60 gets 0p60,
  // 900p60, 720p60, 540p60, 360p60, then 360p30 and 360p15. Resolution goes before frame rate.
  for (int H : {1440, 1080, 900, 720, 540, 360}) {
    if (H < h * 9 / 10) rungs_.push_back({H, user_fps_});
  }
  Rung last = rungs_.back();
  for (int f : {30, 15}) {
    if (f < last.fps) rungs_.push_back({last.height, f});
  }
  ladder_ = rungs_;
  cur_ = 0;
  over_until_.assign(rungs_.size(), TimePoint{});
  over_hold_.assign(rungs_.size(), Duration::zero());
}

void ShareRate::setFloor(int height, TimePoint now) {
  std::lock_guard lock(mu_);
  if (!knownLocked() || height == floor_) return;
  floor_ = height;
  // The kept rungs are always a leading part of the whole ladder, so an index below both
  // lengths names the same rung before and after, and keeps its overshoot bar.
  std::vector<Rung> kept{ladder_.front()};
  // A floor of 540 leaves 0p60, 900p60 and 720p60 of such a ladder. The first rung stays whatever
  // the floor, so rungs_ does not become empty here.
  for (size_t i = 1; i < ladder_.size(); ++i) {
    if (floor_ == 0 || (ladder_[i].fps == user_fps_ && ladder_[i].height > floor_)) kept.push_back(ladder_[i]);
  }
  rungs_ = std::move(kept);
  over_until_.resize(rungs_.size(), TimePoint{});
  over_hold_.resize(rungs_.size(), Duration::zero());
  if (cur_ >= rungs_.size()) {
    if (!floor_moved_) floor_from_ = ladder_[cur_];
    cur_ = rungs_.size() - 1;
    switched_ = now;
    clearTimersLocked();
    floor_moved_ = true;
  }
  if (held_ && floor_ == 0) {
    // With no lower layer to carry the share the top may not stay off.
    held_ = false;
    switched_ = last_up_ = now;
    clearTimersLocked();
    floor_released_ = true;
  }
}

void ShareRate::relearn(int w, int h) {
  std::lock_guard lock(mu_);
  top_w_ = top_h_ = 0;
  rungs_.clear();
  ladder_.clear();
  cur_ = 0;
  floor_ = 0;
  held_ = false;
  floor_released_ = floor_moved_ = false;
  learnLocked(w, h);
  started_ = TimePoint{};
}

ShareRate::Resize ShareRate::resized(const MeterReading& m, TimePoint now) {
  std::lock_guard lock(mu_);
  // Below the first rung a different size is the ladder's own doing, and for 4 s after a switch a
  // reading may still show the rung before.
  if (!knownLocked() || cur_ != 0 || m.height == 0 || (Set(switched_) && now - switched_ < 4s)) return {};
  return {m.width, m.height, m.width != top_w_ || m.height != top_h_};
}

bool ShareRate::onHold() {
  std::lock_guard lock(mu_);
  return held_;
}

void ShareRate::onREMB(int64_t bps, TimePoint at) {
  std::lock_guard lock(mu_);
  viewer_.note(bps, at);
}

ShareRate::Size ShareRate::sizeLocked(const Rung& r) const {
  if (r.height == 0 || r.height >= top_h_) return {top_w_, top_h_};
  int h = Even(r.height);
  return {Even(static_cast<int>(int64_t{r.height} * top_w_ / top_h_)), h};
}

double ShareRate::contentFPSLocked(const Rung& r, const MeterReading& m) const {
  // Content that reaches 85% of the current rate may be held back by the rung, so it is priced at
  // r's full rate: 26 of 30 fps counts as full, 10 stays 10.
  return m.fresh_fps >= 0.85 * rungs_[cur_].fps ? r.fps : m.fresh_fps;
}

double ShareRate::needLocked(int index, const MeterReading& m) const {
  const Rung& r = rungs_[static_cast<size_t>(index)];
  Size s = sizeLocked(r);
  // The 5 fps minimum keeps a still picture from costing nothing. 1080p needs about 3.11 Mbps at
  // 30 fps and 2.2 at 15, not half, as the root makes each frame dearer at low rates.
  double f = std::min<double>(r.fps, std::max(contentFPSLocked(r, m), 5.0));
  return static_cast<double>(s.width) * s.height * f * 0.05 * std::sqrt(30.0 / f);
}

void ShareRate::clearTimersLocked() { down_since_ = drop_since_ = up_since_ = over_since_ = TimePoint{}; }

void ShareRate::longerUpWaitLocked(TimePoint now) {
  // Each drop within 30 s of a climb doubles the wait, from 10 to 20, 40, 80 and at most 120 s; a
  // later one sets it back to 10.
  up_wait_ = Set(last_up_) && now - last_up_ < 30s ? std::min<Duration>(up_wait_ * 2, 120s) : Duration(10s);
}

ShareRate::Tick ShareRate::tick(const MeterReading& m, TimePoint now, const bwe::Snapshot& est) {
  std::lock_guard lock(mu_);
  Tick t;
  if (!Set(started_)) started_ = now;
  learnLocked(m.width, m.height);

  int64_t rate = kTopBps;
  t.limit = "ceiling";
  if (est.Target > 0 && est.Target <= kTopBps - 1) {
    rate = est.Target;
    t.limit = "uplink";
  }
  if (int64_t viewer = viewer_.at_most(now); viewer > 0 && viewer < rate) {
    rate = viewer;
    t.limit = "viewer";
  }
  // usable leaves out the picture's ceiling, so that a climb can see room beyond what the current
  // rung may spend.
  const int64_t usable = std::max(rate, kFloorBps);
  int64_t ceil = ceilingLocked();
  t.bitrate = std::min(ceil, usable);
  if (ceil < usable) t.limit = "ceiling";

  if (knownLocked() && (floor_released_ || floor_moved_)) {
    t.reason = floor_released_ ? "no lower layer" : "lower layer";
    if (floor_released_) t.hold = "is back";
    if (floor_moved_) {
      t.from = floor_from_;
      t.rung = rungs_[cur_];
      t.bitrate = std::min(ceilingLocked(), usable);
    }
    floor_released_ = floor_moved_ = false;
  } else if (knownLocked()) {
    if (held_) {
      if (holdEndsLocked(usable, m, now, est)) {
        held_ = false;
        switched_ = last_up_ = now;
        clearTimersLocked();
        t.reason = "headroom";
        t.hold = "is back";
      }
    } else if (std::optional<Move> move = stepLocked(usable, m, now)) {
      t.reason = move->reason;
      if (move->index < 0) {
        held_ = true;
        held_at_ = now;
        // cur_ stays as it is during a hold, and holdEndsLocked prices the return at that rung.
        down_reason_ = move->reason;
        clearTimersLocked();
        t.hold = "goes on hold";
      } else {
        auto to = static_cast<size_t>(move->index);
        t.from = rungs_[cur_];
        if (to < cur_) last_up_ = now;
        else down_reason_ = move->reason;
        cur_ = to;
        switched_ = now;
        clearTimersLocked();
        t.bitrate = std::min(ceilingLocked(), usable);
        t.rung = rungs_[cur_];
      }
    }
  }

  if (applied_ == 0 || t.rung) {
    t.apply = true;
  } else {
    // The change is measured from the last applied bitrate, so slow drift adds up. From 4 Mbps a
    // rise waits for 4.2, while a cut passes at 3.92.
    double change = static_cast<double>(t.bitrate - applied_) / static_cast<double>(applied_);
    t.apply = change >= 0.05 || change <= -0.02;
  }
  if (t.apply) applied_ = t.bitrate;
  limit_ = t.limit;
  return t;
}

std::optional<ShareRate::Move> ShareRate::stepLocked(int64_t usable, const MeterReading& m, TimePoint now) {
  if (now - started_ < 3s || (Set(switched_) && now - switched_ < 2s)) {
    clearTimersLocked();
    return std::nullopt;
  }
  const Rung& rung = rungs_[cur_];
  const bool overshoot = applied_ > 0 && static_cast<double>(m.bits_per_second) > 1.6 * static_cast<double>(applied_) &&
                         m.fresh_fps >= 0.5 * rung.fps;
  const double need = needLocked(static_cast<int>(cur_), m);
  const auto use = static_cast<double>(usable);
  // With a need of 3.11 Mbps, a budget under 2.33 forces a move after 1.5 s and one under 1.24
  // after 0.5 s.
  Run(down_since_, use < 0.75 * need, now);
  Run(drop_since_, use < 0.4 * need, now);
  Run(over_since_, overshoot, now);

  const bool for_bandwidth = RanFor(down_since_, now, 1500ms) || RanFor(drop_since_, now, 500ms);
  const size_t last = rungs_.size() - 1;
  if (for_bandwidth && cur_ == last && floor_ > 0) {
    longerUpWaitLocked(now);
    return Move{-1, "bandwidth"};
  }
  if ((for_bandwidth || RanFor(over_since_, now, 2s)) && cur_ != last) {
    // The first rung that fits wins, several steps down if need be; with none fitting it is the
    // last.
    size_t target = last;
    for (size_t i = cur_ + 1; i <= last; ++i) {
      if (needLocked(static_cast<int>(i), m) <= use) {
        target = i;
        break;
      }
    }
    if (for_bandwidth) {
      longerUpWaitLocked(now);
      return Move{static_cast<int>(target), "bandwidth"};
    }
    // The rung being left is barred for 60 s, then 120, 240 and at most 480 on repeats, since a
    // zero hold is clamped up.
    over_hold_[cur_] = std::clamp<Duration>(over_hold_[cur_] * 2, 60s, 480s);
    over_until_[cur_] = now + over_hold_[cur_];
    return Move{static_cast<int>(target), "overshoot"};
  }

  size_t candidate = cur_;
  for (size_t i = cur_; i-- > 0;) {
    // A barred or unaffordable rung also blocks those above it. The factor 1.35 here against 0.75
    // on the way down keeps the top from swinging between two rungs.
    if (now < over_until_[i] || needLocked(static_cast<int>(i), m) * 1.35 > use) break;
    candidate = i;
  }
  Run(up_since_, candidate < cur_, now);
  if (Set(up_since_) && now - up_since_ > 6s && (!Set(switched_) || now - switched_ >= up_wait_)) {
    return Move{static_cast<int>(candidate), "headroom"};
  }
  return std::nullopt;
}

bool ShareRate::holdEndsLocked(int64_t usable, const MeterReading& m, TimePoint now, const bwe::Snapshot& est) {
  Run(up_since_, needLocked(static_cast<int>(cur_), m) * 1.35 <= static_cast<double>(usable), now);
  if (Set(up_since_) && now - up_since_ > 6s && now - held_at_ >= up_wait_) return true;
  // A growing estimate ends a hold after 30 s, or the longer wait, even when it shows no room for
  // the rung.
  return est.State == "increase" && now - held_at_ >= std::max<Duration>(up_wait_, 30s);
}

ShareRate::Full ShareRate::full() {
  std::lock_guard lock(mu_);
  return {top_w_, top_h_, knownLocked()};
}

Rung ShareRate::picture() {
  std::lock_guard lock(mu_);
  if (!knownLocked() || held_) return {0, user_fps_};
  const Rung& r = rungs_[cur_];
  return {r.height == 0 || r.height >= top_h_ ? top_h_ : Even(r.height), r.fps};
}

std::string ShareRate::limitedBy() {
  std::lock_guard lock(mu_);
  // A climb leaves down_reason_ in place, so it counts only below the first rung or on hold.
  return held_ || cur_ > 0 ? down_reason_ : "";
}

ShareRate::Current ShareRate::current() {
  std::lock_guard lock(mu_);
  Rung r = knownLocked() ? rungs_[cur_] : Rung{user_height_, user_fps_};
  return {r, limit_, applied_};
}

std::vector<Rung> ShareRate::rungs() {
  std::lock_guard lock(mu_);
  return rungs_;
}

}  // namespace orvy::media
