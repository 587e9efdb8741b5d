// The sender-side bandwidth estimator of one peer connection. Every outgoing RTP packet
// passes through the writers it hands out (AddStream); every batch of received RTCP is
// handed to it (WriteRTCP), and from the transport-wide feedback in it the estimator
// learns the acknowledged rate, the round-trip time, loss and the delay trend, and keeps
// one number, the target bit rate, that the media senders aim for. It also paces video,
// rations video retransmissions and paces key frames gently while the uplink overflows.
//
// Made with New; the congestion-control hook of the peer connection calls AddStream once
// per local stream, WriteRTCP with every RTCP batch, and Close when the connection's
// chain closes. Everything else is for the application (Snapshot, Reset).
//
// Threads: writers run on the threads that write local tracks, WriteRTCP on the RTCP
// reader, the pacer's senders on the pacing thread, Snapshot and Reset on the engine's
// loops. Locks, in order: a video writer's stream lock, then `mu_`, then the pacer's
// lock. Snapshot reads the pacer's delay after releasing `mu_`; the target-change
// callback is called with no lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "internal/bwe/acked_rate.h"
#include "internal/bwe/ceiling_hold.h"
#include "internal/bwe/history.h"
#include "internal/bwe/inter_arrival.h"
#include "internal/bwe/loss_control.h"
#include "internal/bwe/overflow_watch.h"
#include "internal/bwe/pacer.h"
#include "internal/bwe/probe.h"
#include "internal/bwe/queue_watch.h"
#include "internal/bwe/rate_control.h"
#include "internal/bwe/time.h"
#include "internal/bwe/trendline.h"
#include "internal/bwe/usage.h"
#include "internal/bwe/writer.h"
#include "rtc/rtcp.h"

namespace orvy::bwe {

// Whether a packet (payload type, payload) carries key-frame data.
using KeyframeTest = std::function<bool(uint8_t payloadType, std::span<const uint8_t> payload)>;

struct Config {
  int64_t Start = 0;  // bits per second: the first target
  int64_t Min = 0;    // lowest target of rate and loss control
  int64_t Max = 0;    // highest target of rate and loss control
  double PacingFactor = 0;    // pacing rate / target; 0 or less: no pacer
  KeyframeTest Keyframe;      // none: no key-frame pacing
  uint8_t KeyframeParity = 0; // parity payload type; 0: none
  double KeyframePacing = 0;  // key-frame pacing rate / target; 0 or less: none
  bool RememberOverflow = false;  // queue watch, 250 ms meter and the uplink ceiling
  Clock Now;                  // none: MonotonicNow. Read by the estimator and its pacer.
  // No pacing thread: the owner calls Pace(now) instead (tests, the network simulator).
  bool ManualPacing = false;
};

struct Snapshot {
  LocalTime At{};  // when it was taken, on the estimator's clock (as are the times below)
  int64_t Target = 0;
  int64_t DelayTarget = 0;
  int64_t LossTarget = 0;
  int64_t Acked = 0;
  double Loss = 0;
  LocalTime LossAt{};
  Duration RTT{};
  std::string Usage;
  std::string State;
  LocalTime Feedback{};
  LocalTime Overuse{};
  bool Starting = false;
  Duration PacerDelay{};
  bool Probing = false;
  int64_t Probed = 0;
  LocalTime ProbedAt{};
  bool ProbedLong = false;
  Duration ProbedQueue{};
  bool ProbedFull = false;
  int64_t LinkUpper = 0;
  int64_t Ceiling = 0;
  bool CeilingTest = false;
};

using StatValue = std::variant<int64_t, double, std::string>;
using Stats = std::map<std::string, StatValue>;

class Estimator;

// Makes an estimator; fails when the bounds cannot hold a target (Min below 0 or above
// Max).
Result<std::shared_ptr<Estimator>> New(Config cfg);

class Estimator : public std::enable_shared_from_this<Estimator> {
 public:
  static constexpr Duration kFirstRtt = std::chrono::milliseconds(200);
  static constexpr Duration kRttWindow = std::chrono::seconds(5);
  static constexpr Duration kStaleAfter = std::chrono::seconds(1);
  static constexpr double kFollowLoss = 0.1;

  ~Estimator();
  Estimator(const Estimator&) = delete;
  Estimator& operator=(const Estimator&) = delete;

  // The writer through which the stack sends this local stream's packets; `next` is the
  // step below (the transport-wide stamper).
  std::shared_ptr<RtpWriter> AddStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next);
  // Every batch of received RTCP; the transport-wide feedback in it is processed, the
  // rest ignored. Always succeeds.
  Status WriteRTCP(std::span<const rtc::RtcpPacket> packets, const Attributes& attrs = {});
  int64_t GetTargetBitrate();
  void OnTargetBitrateChange(std::function<void(int64_t)> fn);
  // "lossTargetBitrate", "averageLoss", "delayTargetBitrate", "usage", "state",
  // "ackedBitrate", "rtt" (seconds).
  Stats GetStats();
  // Stops feedback processing and the pacer (joined with no lock held). Idempotent.
  Status Close();

  // Restarts rate control at no less than `bps` with a start phase, and forgets the
  // link capacity and the uplink ceiling. Both controllers restart from no higher than
  // the ceiling's cap before they are raised to `bps`: a reset moves the target no
  // higher than the larger of the two.
  void Reset(int64_t bps);
  bwe::Snapshot Snapshot();

  // Starts a probe window of that length; false when closed or a probe is still
  // running or awaiting its judgement.
  bool Probe(Duration length);
  bool ProbeLong(Duration length);

  // Manual pacing only: one pacer pass at `now` (see Pacer::pace). None without a pacer.
  std::optional<Duration> Pace(LocalTime now);

  // The pacer's numbers; none without a pacer (tests and the simulator).
  std::optional<Pacer::State> PacerState() {
    if (!pacer_) return std::nullopt;
    return pacer_->state();
  }

  // The estimator's clock.
  LocalTime Now() const { return now_(); }
  const Clock& clock() const { return now_; }
  const Config& config() const { return cfg_; }

 private:
  friend Result<std::shared_ptr<Estimator>> New(Config cfg);
  friend class RecordSent;
  friend class VideoWriter;

  explicit Estimator(Config cfg);

  // A packet with a transport-wide number left (called by the writers after the write).
  void onSent(uint16_t seq, LocalTime now, int64_t size, bool resend);
  void onFeedback(const rtc::TwccFeedback& fb, LocalTime now);
  // The larger of the smallest and the latest round-trip time.
  Duration repairWait();

  // Under mu_.
  void addRtt(LocalTime now, Duration sample);
  bool setTarget();  // the target rule; true when the target changed
  bool applyTarget(int64_t candidate);
  void judgeProbe(LocalTime now);
  bool startProbe(Duration length, bool isLong);
  // With no lock held.
  void notify(bool changed, int64_t target, const std::function<void(int64_t)>& fn);

  const Config cfg_;
  const Clock now_;
  std::shared_ptr<Pacer> pacer_;  // none without a pacing factor
  KeyframeTest keyframe_;         // set only with a pacer and key-frame pacing

  std::mutex mu_;  // guards everything below
  History hist_;
  InterArrival arrivals_;
  Trendline trend_;
  RateControl rate_;
  LossControl loss_;
  AckedRate acked_;
  AckedRate media_;
  Usage usage_ = Usage::normal;
  std::deque<std::pair<LocalTime, Duration>> rtts_;
  Duration rtt_ = kFirstRtt;
  Duration rttNow_{};
  LocalTime feedback_{};
  LocalTime overuse_{};
  int64_t target_;
  std::function<void(int64_t)> onChange_;
  bool closed_ = false;
  double lossShown_ = 0;
  LocalTime lossAt_{};
  OverflowWatch overflow_;
  LocalTime unanswered_{};
  LocalTime staleCut_{};
  std::optional<bwe::Probe> probe_;
  int64_t probeId_ = 0;
  int64_t probed_ = 0;
  LocalTime probedAt_{};
  bool probedLong_ = false;
  Duration probedQueue_{};
  bool probedFull_ = false;
  CeilingHold ceil_;
  AckedRate recent_;
  QueueWatch queue_;

  // Scratch of onFeedback, kept to reuse its storage.
  History::Match match_;
  std::vector<PacketResult> received_;
};

}  // namespace orvy::bwe
