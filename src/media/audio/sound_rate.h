// One sound bitrate ladder (the voice, studio sound or a share's sound) and the loop's
// memory of congestion. Pure: the time comes in with each step.
//
// A ladder starts at its floor, steps one rung down on congestion (at most every 500 ms)
// and climbs one rung after a calm period that doubles, up to 5 minutes, whenever
// congestion answers a climb within 10 s; a minute of calm at the top resets it to 2 s.
// The room's limit and the uplink's ceiling bound it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "internal/bwe/estimator.h"
#include "media/base/clock.h"

namespace orvy::media {

// The rungs, highest first (bits per second).
inline constexpr std::array<int64_t, 7> kSoundRungs = {510000, 384000, 256000, 192000, 128000, 96000, 64000};
// What a rung needs on top of itself to fit an uplink share.
inline constexpr int64_t kRungMargin = 25600;
// Headroom without a bound.
inline constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// The highest rung with rung + 25600 <= budget, or 0 when none fits.
int64_t rungWithin(int64_t budget);
// The first rung below bps, or 0 when none is.
int64_t rungBelow(int64_t bps);
// The smallest rung above bps, or the highest rung when none is.
int64_t rungAbove(int64_t bps);

class SoundRate {
 public:
  static constexpr Duration kStepGap = std::chrono::milliseconds(500);
  static constexpr Duration kFirstWait = std::chrono::seconds(2);
  static constexpr Duration kLongestWait = std::chrono::seconds(300);
  static constexpr Duration kPunishWithin = std::chrono::seconds(10);
  static constexpr Duration kCalmAtTop = std::chrono::seconds(60);
  // ceiling values
  static constexpr int64_t kNotReported = -1;
  static constexpr int64_t kNoCeiling = 0;

  SoundRate(std::string name, int64_t floor) : name_(std::move(name)), floor_(floor) {}

  // The room's limit; a budget of 0 or less leaves the ladder idle at 0.
  void setTop(int64_t kbps);
  // The uplink's ceiling (kNotReported, kNoCeiling or a bitrate); `now` stays within it.
  void setCeiling(int64_t ceiling);
  // One step; true when the bitrate changed. headroom: what a climb may add.
  bool tick(bool congested, int64_t headroom, TimePoint at);

  int64_t lowest() const;
  int64_t most() const;

  const std::string& name() const { return name_; }
  int64_t top() const { return top_; }
  int64_t floor() const { return floor_; }
  int64_t ceiling() const { return ceiling_; }
  int64_t now() const { return now_; }
  Duration upWait() const { return up_wait_; }

 private:
  static bool Since(const std::optional<TimePoint>& mark, TimePoint at, Duration d) { return !mark || at - *mark >= d; }

  std::string name_;
  int64_t top_ = 0;
  int64_t floor_;
  int64_t ceiling_ = kNotReported;
  int64_t now_ = 0;
  std::optional<TimePoint> calm_since_;
  std::optional<TimePoint> moved_at_;
  std::optional<TimePoint> climbed_at_;  // cleared when a climb is punished
  Duration up_wait_ = kFirstWait;
  std::optional<TimePoint> congested_at_;
};

// What the sound loop last saw of congestion: new over-use or loss in the estimator's
// snapshot, or a new receiver report of loss on the microphone stream.
class UplinkSeen {
 public:
  // lost: the report's fraction lost (0..255); report_at: its arrival (Unix ns, 0 none).
  bool congested(int lost, int64_t report_at, const bwe::Snapshot& snapshot);
  void reset() { *this = UplinkSeen(); }

 private:
  bwe::LocalTime overuse_{};
  bwe::LocalTime loss_at_{};
  int64_t report_at_ = 0;
};

}  // namespace orvy::media
