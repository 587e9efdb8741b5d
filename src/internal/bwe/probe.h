// A probe window: the packets that leave during it are marked, and once the receiver
// has reported them the window's receive rate says whether the path carries more than
// the target. A probe sends nothing itself. A long probe also measures how much the
// one-way delay grew across the window. Runs under the estimator's lock; local clock
// for send times, the receiver's clock for arrivals.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/bwe/packet_result.h"
#include "internal/bwe/time.h"

namespace orvy::bwe {

class Probe {
 public:
  static constexpr Duration kGrace = std::chrono::milliseconds(500);
  static constexpr int64_t kMinPackets = 20;
  static constexpr Duration kMinSendSpan = std::chrono::milliseconds(20);
  static constexpr double kUnderSend = 0.9;
  static constexpr double kLossy = 0.1;
  static constexpr Duration kQueued = std::chrono::milliseconds(10);

  struct Result {
    int64_t rate = 0;  // bits per second; 0: no measure
    bool lossy = false;
    bool queued = false;
  };

  Probe(int64_t id, LocalTime start, Duration length, bool isLong)
      : id_(id), start_(start), until_(start + length), long_(isLong) {}

  // Whether a new packet sent now belongs to the window.
  bool takes(LocalTime now, bool resend) const;
  void onSent(LocalTime now, int64_t size);
  // A result of one of its packets.
  void onResult(const PacketResult& r);
  // The window is over and its packets reported (or waited for 500 ms more).
  bool due(LocalTime now) const;
  // Running or awaiting its judgement.
  bool active(LocalTime now) const { return !judged_ && now < until_ + kGrace; }

  Result result() const;
  // Long probes: how much the delay of the last third of the window exceeds that of the
  // first third, each taken at its lower sixth; 0 for short probes.
  Duration queueGrowth() const;

  int64_t id() const { return id_; }
  bool judged() const { return judged_; }
  void markJudged() { judged_ = true; }
  bool isLong() const { return long_; }
  int64_t sent() const { return sent_; }
  int64_t got() const { return got_; }
  int64_t lost() const { return lost_; }

 private:
  struct Delay {
    LocalTime sent;
    Duration delay;
  };

  int64_t id_;
  LocalTime start_;
  LocalTime until_;
  bool judged_ = false;
  bool long_;
  std::vector<Delay> delays_;
  int64_t sent_ = 0;
  int64_t sentBytes_ = 0;
  int64_t lastSize_ = 0;
  LocalTime firstSent_{};
  LocalTime lastSent_{};
  int64_t got_ = 0;
  int64_t gotBytes_ = 0;
  int64_t firstSize_ = 0;
  int64_t lost_ = 0;
  ArrivalTime firstArrival_{};
  ArrivalTime lastArrival_{};
};

}  // namespace orvy::bwe
