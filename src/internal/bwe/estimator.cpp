/*
 * Turns sent-packet records and transport-wide feedback into one target rate. onSent stores each
 * packet; onFeedback matches reports against that history, then feeds the arrivals to the rate
 * meters, the delay trend, rate control and loss control, before a probe is judged and the uplink
 * ceiling applied. The target is the smallest of the two controllers' targets and the cap. Shared
 * state changes under mu_; a path that can move the target copies it and the callback there and
 * calls notify after unlocking.
 */
#include "internal/bwe/estimator.h"

#include <algorithm>
#include <cmath>

#include "internal/bwe/numeric.h"
#include "internal/bwe/stream_writers.h"

namespace orvy::bwe {

Result<std::shared_ptr<Estimator>> New(Config cfg) {
  if (cfg.Min < 0 || cfg.Max < cfg.Min) {
    return Error("bandwidth estimator: the minimum must lie between 0 and the maximum");
  }
  // The constructor is private, so make_shared cannot reach it. Shared ownership is needed because
  // AddStream calls shared_from_this.
  return std::shared_ptr<Estimator>(new Estimator(std::move(cfg)));
}

Estimator::Estimator(Config cfg)
    : cfg_(std::move(cfg)),
      now_(cfg_.Now ? cfg_.Now : Clock(MonotonicNow)),
      trend_(12.5),
      rate_(static_cast<double>(cfg_.Min), static_cast<double>(cfg_.Max),
            static_cast<double>(cfg_.Start)),
      loss_(static_cast<double>(cfg_.Min), static_cast<double>(cfg_.Max),
            static_cast<double>(cfg_.Start)),
      target_(cfg_.Start),
      recent_(std::chrono::milliseconds(250)) {
  rate_.setRtt(kFirstRtt);
  if (cfg_.PacingFactor > 0) {
    pacer_ = Pacer::Make(static_cast<double>(cfg_.Start), cfg_.PacingFactor, now_, !cfg_.ManualPacing);
    if (cfg_.Keyframe && cfg_.KeyframePacing > 0) {
      pacer_->setKeyFactor(cfg_.KeyframePacing);
      keyframe_ = cfg_.Keyframe;
      pacer_->setTarget(static_cast<double>(cfg_.Start));
    }
  }
}

Estimator::~Estimator() { (void)Close(); }

std::shared_ptr<RtpWriter> Estimator::AddStream(const StreamInfo& info,
                                                std::shared_ptr<RtpWriter> next) {
  return MakeStreamWriter(shared_from_this(), info, std::move(next));
}

// ---- sent packets ----

void Estimator::onSent(uint16_t seq, LocalTime now, int64_t size, bool resend) {
  bool changed = false;
  int64_t target;
  std::function<void(int64_t)> fn;
  {
    std::lock_guard lk(mu_);
    int64_t id = 0;
    // Id 0 marks a packet outside any probe; probe ids start at 1.
    if (probe_ && probe_->takes(now, resend)) {
      probe_->onSent(now, size);
      id = probe_->id();
    }
    hist_.onSent(seq, now, size, resend, id);
    if (!IsSet(unanswered_)) unanswered_ = now;
    // Feedback has stopped while packets still flow: cut, at most once a second.
    if (IsSet(feedback_) && !closed_ && now - unanswered_ > kStaleAfter &&
        now - staleCut_ > kStaleAfter) {
      // With feedback gone and packets sent at 0, 0.6 and 1.1 s, the third one triggers the cut;
      // the next needs more than another second. Nothing is cut before a first feedback has
      // arrived.
      rate_.stale(now, static_cast<double>(target_));
      staleCut_ = now;
      changed = setTarget();
    }
    target = target_;
    fn = onChange_;
  }
  notify(changed, target, fn);
}

Duration Estimator::repairWait() {
  std::lock_guard lk(mu_);
  // The latest sample shows a queue that has just built up, which the 5 s minimum would hide.
  return std::max(rtt_, rttNow_);
}

// ---- feedback ----

Status Estimator::WriteRTCP(std::span<const rtc::RtcpPacket> packets, const Attributes&) {
  LocalTime now = now_();
  for (const rtc::RtcpPacket& p : packets) {
    if (const auto* fb = std::get_if<rtc::TwccFeedback>(&p)) onFeedback(*fb, now);
  }
  return Ok();
}

void Estimator::onFeedback(const rtc::TwccFeedback& fb, LocalTime now) {
  bool changed = false;
  int64_t target;
  std::function<void(int64_t)> fn;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    hist_.onFeedback(fb, now, match_);
    feedback_ = now;
    unanswered_ = LocalTime{};

    received_.clear();
    bool anyArrival = false;
    ArrivalTime latest{};
    for (const PacketResult& r : match_.results) {
      // Lost packets count for the probe too, so this comes before the received filter.
      if (probe_ && !probe_->judged() && r.probe == probe_->id()) probe_->onResult(r);
      if (!r.received) continue;
      received_.push_back(r);
      latest = anyArrival ? std::max(latest, r.arrival) : r.arrival;
      anyArrival = true;
    }

    if (!received_.empty()) {
      std::optional<Duration> sample;
      for (const PacketResult& r : received_) {
        // Time since sending, less the time the report waited at the receiver for later packets.
        // Sent 100 ms ago and arrived 40 ms before the latest gives 60 ms. Each difference stays
        // on one clock, so the offset between the two drops out; the smallest positive value wins.
        Duration v = (now - r.sent) - (latest - r.arrival);
        if (v > Duration::zero() && (!sample || v < *sample)) sample = v;
      }
      if (sample) addRtt(now, *sample);
      if (cfg_.RememberOverflow) queue_.watch(received_, now);
    }

    // The meters and the delay trend below are fed in arrival order, which may differ from the
    // order in the report. Ties keep their order.
    std::stable_sort(received_.begin(), received_.end(),
                     [](const PacketResult& a, const PacketResult& b) { return a.arrival < b.arrival; });
    for (const PacketResult& r : received_) {
      acked_.add(r.arrival, r.size);
      if (cfg_.RememberOverflow) recent_.add(r.arrival, r.size);
      if (r.probe == 0) media_.add(r.arrival, r.size);
      // No delta means no new verdict: usage_ then keeps its last value, across feedbacks too.
      if (auto d = arrivals_.add(r.sent, r.arrival, r.size)) {
        usage_ = trend_.update(d->send, d->arrival, r.arrival);
        if (usage_ == Usage::overuse) overuse_ = now;
      }
    }

    double acked = acked_.rate();
    if (!received_.empty()) {
      rate_.setRtt(rtt_);
      if (usage_ != Usage::overuse || rate_.timeToReduce(now)) {
        rate_.update(usage_, now, acked, media_.rate());
      }
    }

    bool overflowed = false;
    if (match_.reported > 0) {
      // Taken before the adds, since a change in them is how a new overflow, loss cut or loss
      // figure shows.
      LocalTime mark = overflow_.at();
      LocalTime drop = loss_.lastDrop();
      LocalTime window = loss_.lastAt();
      overflow_.add(match_.reported, match_.lost, match_.recovered, overuse_, now);
      loss_.add(match_.reported, match_.lost, match_.recovered, now, rtt_, rate_.target());
      if (loss_.lastAt() != window) {
        lossShown_ = loss_.lastLoss();
        lossAt_ = loss_.lastAt();
      }
      overflowed = overflow_.at() != mark || loss_.lastDrop() != drop;
    }

    // The target is the smaller of the two, so loss control must keep up or it would hold back the
    // start phase; with loss above 0.1 it is left on its own.
    if (rate_.starting() && loss_.lastLoss() <= kFollowLoss) loss_.follow(rate_.target());

    // Comes before the ceiling step: a long probe may forget the ceiling, and the cap read there
    // is then already infinite, so the raised targets are not lowered again.
    judgeProbe(now);

    if (cfg_.RememberOverflow) {
      CeilingHold::Input in;
      in.overflowed = overflowed;
      in.now = now;
      in.acked = acked;
      in.recentCarried = recent_.carried();
      in.queue = queue_.queue();
      in.queueAt = queue_.queueAt();
      in.lastOveruse = overuse_;
      in.rtt = rtt_;
      double ceiling = ceil_.holdUnderCeiling(in, rate_, loss_);
      if (pacer_) pacer_->setCeiling(ceiling);
    }

    changed = setTarget();
    if (pacer_ && keyframe_) pacer_->setKeyPacing(overflow_.congested(now));
    target = target_;
    fn = onChange_;
  }
  notify(changed, target, fn);
}

void Estimator::addRtt(LocalTime now, Duration sample) {
  rttNow_ = sample;
  rtts_.emplace_back(now, sample);
  while (now - rtts_.front().first > kRttWindow) rtts_.pop_front();
  Duration least = rtts_.front().second;
  // With 60, 80 and 90 ms in the window rtt_ is 60; once the first is older than 5 s it rises to
  // 80.
  for (const auto& s : rtts_) least = std::min(least, s.second);
  rtt_ = least;
}

// ---- the target ----

bool Estimator::setTarget() {
  // The cap is infinite with no ceiling, and is not let below rate control's minimum. Controllers
  // at 1.2 and 1.1 Mbit/s under a 1 Mbit/s ceiling at level 0.9 give 900 kbit/s.
  double cap = std::max(ceil_.ceiling().cap(), rate_.min());
  return applyTarget(Trunc64(std::min({rate_.target(), loss_.target(), cap})));
}

bool Estimator::applyTarget(int64_t candidate) {
  if (candidate == target_) return false;
  target_ = candidate;
  if (pacer_) pacer_->setTarget(static_cast<double>(candidate));
  return true;
}

void Estimator::notify(bool changed, int64_t target, const std::function<void(int64_t)>& fn) {
  if (changed && fn) fn(target);
}

int64_t Estimator::GetTargetBitrate() {
  std::lock_guard lk(mu_);
  return target_;
}

void Estimator::OnTargetBitrateChange(std::function<void(int64_t)> fn) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(fn);
}

void Estimator::Reset(int64_t bps) {
  LocalTime now = now_();
  bool changed;
  int64_t target;
  std::function<void(int64_t)> fn;
  {
    std::lock_guard lk(mu_);
    // The ceiling goes first: the restarts then raise the targets from its cap to bps.
    ceil_.clear(rate_, loss_);
    rate_.reset(static_cast<double>(bps), now);
    loss_.reset(static_cast<double>(bps));
    // Otherwise the pacer would keep the old ceiling until the next feedback.
    if (pacer_) pacer_->setCeiling(0);
    changed = applyTarget(Trunc64(std::min(rate_.target(), loss_.target())));
    target = target_;
    fn = onChange_;
  }
  notify(changed, target, fn);
}

// ---- readers ----

bwe::Snapshot Estimator::Snapshot() {
  LocalTime now = now_();
  bwe::Snapshot s;
  s.At = now;
  {
    std::lock_guard lk(mu_);
    s.Target = target_;
    s.DelayTarget = Trunc64(rate_.target());
    s.LossTarget = Trunc64(loss_.target());
    s.Acked = Trunc64(acked_.rate());
    s.Loss = lossShown_;
    s.LossAt = lossAt_;
    s.RTT = rtt_;
    s.Usage = std::string(String(usage_));
    s.State = std::string(String(rate_.state()));
    s.Feedback = feedback_;
    s.Overuse = overuse_;
    s.Starting = rate_.starting();
    s.Probing = probe_ && probe_->active(now);
    s.Probed = probed_;
    s.ProbedAt = probedAt_;
    s.ProbedLong = probedLong_;
    s.ProbedQueue = probedQueue_;
    s.ProbedFull = probedFull_;
    if (rate_.link().known()) s.LinkUpper = TruncBps32(rate_.link().upper(now));
    const Ceiling& c = ceil_.ceiling();
    if (c.known()) {
      s.Ceiling = TruncBps32(c.bps());
      s.CeilingTest = c.testing();
    }
  }
  if (pacer_) s.PacerDelay = pacer_->delay(now);
  return s;
}

Stats Estimator::GetStats() {
  bwe::Snapshot s = Snapshot();
  return {
      {"lossTargetBitrate", s.LossTarget},
      {"averageLoss", s.Loss},
      {"delayTargetBitrate", s.DelayTarget},
      {"usage", s.Usage},
      {"state", s.State},
      {"ackedBitrate", s.Acked},
      {"rtt", Seconds(s.RTT)},
  };
}

Status Estimator::Close() {
  {
    std::lock_guard lk(mu_);
    // From here feedback is ignored, stale cuts stop and new probes are refused.
    closed_ = true;
  }
  // The pacing thread may be in a sender waiting for mu_: join it with no lock held.
  if (pacer_) pacer_->close();
  return Ok();
}

std::optional<Duration> Estimator::Pace(LocalTime now) {
  if (!pacer_) return std::nullopt;
  return pacer_->pace(now);
}

// ---- probes ----

bool Estimator::Probe(Duration length) { return startProbe(length, false); }
bool Estimator::ProbeLong(Duration length) { return startProbe(length, true); }

bool Estimator::startProbe(Duration length, bool isLong) {
  LocalTime now = now_();
  std::lock_guard lk(mu_);
  if (closed_ || (probe_ && probe_->active(now))) return false;
  // A fresh id keeps late results of an earlier probe out of this one.
  probe_.emplace(++probeId_, now, length, isLong);
  return true;
}

void Estimator::judgeProbe(LocalTime now) {
  if (!probe_ || !probe_->due(now)) return;
  probe_->markJudged();
  bwe::Probe::Result r = probe_->result();
  bool isLong = probe_->isLong();
  probed_ = r.rate;
  probedAt_ = now;
  probedLong_ = isLong;
  probedQueue_ = probe_->queueGrowth();
  probedFull_ = r.lossy || r.queued;
  // The figures above are kept for Snapshot even when the probe raises nothing, as when it was
  // lossy, built a queue or found no more than the target.
  if (target_ >= r.rate || r.lossy || r.queued) return;

  double rate = static_cast<double>(r.rate);
  double d = rate;
  // A short probe counts only up to the link's known upper bound: 3 Mbit/s measured against a
  // bound of 2 raises lower targets to 2, a long probe to 3. The max below keeps a probe from
  // lowering either target.
  if (!isLong && rate_.link().known()) d = std::min(d, rate_.link().upper(now));
  rate_.setTarget(std::min(std::max(rate_.target(), d), rate_.max()));
  if (isLong && rate > rate_.link().upper(now)) rate_.link().reset();
  Ceiling& c = ceil_.ceiling();
  // A ceiling left in place would cap the target below the rate just measured.
  if (isLong && c.known() && rate > c.bps()) c.forget(now);
  loss_.setTarget(std::min(std::max(loss_.target(), d), loss_.max()));
}

}  // namespace orvy::bwe
