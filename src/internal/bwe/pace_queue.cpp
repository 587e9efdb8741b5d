/*
 * Packets enter through enqueue, and pass releases them against a byte budget that refills with
 * the time since the last pass. The setters only recompute the base rates; pass then picks the
 * effective rate from these, the backlog and the recent input. The byte counters and resends_ must
 * change together with the queue, which is why removal of single packets goes through takeHead.
 */
#include "internal/bwe/pace_queue.h"

#include <algorithm>

#include "internal/bwe/numeric.h"

namespace orvy::bwe {

PaceQueue::PaceQueue(double target, double factor) : factor_(factor) { setTarget(target); }

void PaceQueue::setTarget(double bps) {
  target_ = bps;
  retune();
}

void PaceQueue::setCeiling(double bps) {
  ceiling_ = bps;
  retune();
}

void PaceQueue::setKeyFactor(double f) {
  keyFactor_ = f;
  retune();
}

void PaceQueue::retune() {
  double r = factor_ * target_;
  // With a ceiling of 1.5 Mbps and factor 2.5, a 1 Mbps target paces at 1.5 Mbps, and a 2 Mbps
  // target at 2 Mbps.
  if (ceiling_ > 0) r = std::min(r, std::max(ceiling_, target_));
  rate_ = std::max(r, kMinRate);
  keyRate_ = std::max(keyFactor_ * target_, kMinRate);
}

void PaceQueue::enqueue(PacedPacket p) {
  p.key = p.key && keyFactor_ > 0 && keyOn_;
  if (p.key) keyQueued_ += p.size;
  input_.add(p.at, p.size);
  // Dropping comes before the insert, so resends_ is already adjusted when it serves as the insert
  // position.
  if (queue_.size() >= kMaxPackets) takeHead();
  queued_ += p.size;
  if (p.resend) {
    queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(resends_), std::move(p));
    ++resends_;
  } else {
    queue_.push_back(std::move(p));
  }
}

PacedPacket PaceQueue::takeHead() {
  PacedPacket p = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= p.size;
  if (p.key) keyQueued_ -= p.size;
  // Retransmissions fill the front of the queue, so while any remain the head is one of them.
  if (resends_ > 0) --resends_;
  return p;
}

void PaceQueue::pass(LocalTime now, Pass& out) {
  out.packets.clear();
  out.pause.reset();

  Duration horizon = keyQueued_ > 0 ? kKeyDrainHorizon : kDrainHorizon;
  // The drain rate only rises until the queue empties; recomputed from a shrinking backlog, it
  // would slow down and stretch the horizon. 100,000 queued bytes over 250 ms need 3.2 Mbps.
  drain_ = std::max(drain_, static_cast<double>(queued_) * 8 / Seconds(horizon));

  double in = input_.rate(now);
  double b = kInputHeadroom * in;
  if (ceiling_ > 0) b = std::min(b, std::max(ceiling_, in));

  bool keyHead = !queue_.empty() && queue_.front().key;
  double d = keyHead ? std::max(keyRate_, drain_) : std::max({rate_, drain_, b});

  double e = d / 8;  // bytes per second
  double cap = std::max(kBudgetSeconds * e, kMinBudget);
  if (!IsSet(refilled_)) {
    budget_ = cap;
  } else {
    budget_ = std::min(budget_ + e * Seconds(now - refilled_), cap);
  }
  refilled_ = now;

  // A packet leaves whenever the budget is positive, even one larger than the budget:
  // the debt is paid by the pause.
  while (!queue_.empty() && budget_ > 0) {
    out.packets.push_back(takeHead());
    budget_ -= static_cast<double>(out.packets.back().size);
  }

  if (queue_.empty()) {
    drain_ = 0;
    return;
  }
  // The pause lasts until the debt is repaid: 600 bytes over budget at 960 kbps take 5 ms.
  out.pause = std::max(FromSeconds(-budget_ * 8 / d), kMinPause);
}

PaceQueue::Pass PaceQueue::pass(LocalTime now) {
  Pass p;
  pass(now, p);
  return p;
}

Duration PaceQueue::delay(LocalTime now) const {
  return queue_.empty() ? Duration::zero() : now - queue_.front().at;
}

void PaceQueue::clear() {
  queue_.clear();
  resends_ = 0;
  queued_ = 0;
  keyQueued_ = 0;
}

}  // namespace orvy::bwe
