// The quality ladder of one capture run of a screen share: from the uplink estimate, a
// viewer's estimate and what the encoder makes, it picks the top layer's rung (a picture
// height and frame rate) and its bitrate, holds the top when even the last rung does not
// fit while a lower layer runs, and bars a rung for a while after the encoder overshot it.
//
// Lock: mu_ guards every field; each operation takes it once. Time is passed in; a zero
// TimePoint means "not running" / "never".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/bwe/estimator.h"
#include "media/base/clock.h"
#include "media/video/frame_meter.h"

namespace orvy::media {

// A viewer estimate counts from the second of a run of estimates at most 2.5 s apart.
struct ViewerEstimate {
  int64_t bps = 0;
  TimePoint at{};
  int streak = 0;
  void note(int64_t value, TimePoint when);
  // The estimate while it counts and is less than 3 s old, else 0.
  int64_t at_most(TimePoint now) const;
};

struct Rung {
  int height = 0;  // 0: the picture's own height
  int fps = 0;
  bool operator==(const Rung&) const = default;
  std::string text() const { return std::to_string(height) + "p" + std::to_string(fps); }
};

class ShareRate {
 public:
  static constexpr int64_t kFloorBps = 250'000;
  static constexpr int64_t kTopBps = 50'000'000;

  ShareRate(int user_height, int user_fps, Duration up_wait = std::chrono::seconds(10));

  int userFPS() const { return user_fps_; }

  int64_t initial();
  int64_t ceiling();
  void learnSize(int w, int h);
  // The first lower layer's height while a lower layer goes out in the top's place
  // (LowerLayers::floor), else 0: the top holds above it rather than go below it, and
  // without one it has the whole ladder. Set again whenever that changes; a floor that
  // goes away ends a hold at once, and one that comes takes the top up to the last rung
  // above it (the next tick reports either).
  void setFloor(int height, TimePoint now = {});
  void relearn(int w, int h);
  struct Resize {
    int width = 0;
    int height = 0;
    bool changed = false;
  };
  Resize resized(const MeterReading& m, TimePoint now);
  bool onHold();
  void onREMB(int64_t bps, TimePoint at);

  struct Tick {
    int64_t bitrate = 0;
    bool apply = false;
    std::optional<Rung> rung;  // the new rung
    Rung from;                 // with a new rung: the one before it
    std::string limit;         // "uplink", "ceiling" or "viewer"
    std::string reason;        // empty when nothing moved
    std::string hold;          // "goes on hold", "is back" or empty
  };
  Tick tick(const MeterReading& m, TimePoint now, const bwe::Snapshot& est);

  struct Full {
    int width = 0;
    int height = 0;
    bool known = false;
  };
  Full full();
  Rung picture();
  std::string limitedBy();
  struct Current {
    Rung rung;
    std::string limit;
    int64_t applied = 0;
  };
  Current current();
  std::vector<Rung> rungs();

 private:
  struct Move {
    int index = 0;  // -1: hold
    std::string reason;
  };
  struct Size {
    int width = 0;
    int height = 0;
  };
  bool knownLocked() const { return top_h_ > 0 && !rungs_.empty(); }
  void learnLocked(int w, int h);
  Size sizeLocked(const Rung& r) const;
  double contentFPSLocked(const Rung& r, const MeterReading& m) const;
  double needLocked(int index, const MeterReading& m) const;
  int64_t ceilingLocked() const;
  void clearTimersLocked();
  void longerUpWaitLocked(TimePoint now);
  std::optional<Move> stepLocked(int64_t usable, const MeterReading& m, TimePoint now);
  bool holdEndsLocked(int64_t usable, const MeterReading& m, TimePoint now, const bwe::Snapshot& est);

  std::mutex mu_;
  const int user_height_;
  const int user_fps_;
  int top_w_ = 0;
  int top_h_ = 0;
  std::vector<Rung> ladder_;  // every rung of the learned size; rungs_ is it above the floor
  std::vector<Rung> rungs_;
  size_t cur_ = 0;
  int64_t applied_ = 0;
  std::string limit_;
  ViewerEstimate viewer_;
  TimePoint started_{}, switched_{};
  TimePoint down_since_{}, drop_since_{}, up_since_{}, over_since_{};
  Duration up_wait_;
  TimePoint last_up_{};
  std::vector<TimePoint> over_until_;
  std::vector<Duration> over_hold_;
  int floor_ = 0;
  bool held_ = false;
  TimePoint held_at_{};
  std::string down_reason_;
  // What setFloor did that the next tick reports: "is back" (the floor went away while
  // held), a rung move (the floor came above the current rung).
  bool floor_released_ = false;
  bool floor_moved_ = false;
  Rung floor_from_;
};

}  // namespace orvy::media
