/*
 * Learns a rate ceiling from what the path carried when it overflowed, then tests now and then
 * whether it still holds. overflow() groups calls into events and sets the ceiling once two events
 * far enough apart agree; update() raises the tested level step by step until a queue or overuse
 * fails it, or the last level passes and the ceiling is forgotten.
 */
#include "internal/bwe/ceiling.h"

#include <algorithm>

namespace orvy::bwe {

void Ceiling::dropCandidate() {
  cand_ = 0;
  candAt_ = LocalTime{};
  missed_ = false;
}

void Ceiling::endTest(LocalTime now) {
  testing_ = false;
  level_ = kHoldLevel;
  above_ = stepAt_ = heldAt_ = queueSince_ = LocalTime{};
  held_ = Duration::zero();
  passed_ = 0;
  next_ = now + wait_;
}

void Ceiling::fail(LocalTime now) {
  // The last level held in full becomes the ceiling: 1000 with 1.05 passed gives 1050. The wait
  // doubles before endTest(), which schedules the next test from it.
  if (passed_ > 1) bps_ *= passed_;
  wait_ = std::min(2 * wait_, kMaxWait);
  endTest(now);
}

void Ceiling::forget(LocalTime now) {
  // Read before the reset below wipes quietFor_.
  Duration length = std::clamp(2 * quietFor_, kMinQuiet, kMaxQuiet);
  *this = Ceiling{};
  quiet_ = now + length;
  quietFor_ = length;
}

void Ceiling::overflow(LocalTime now, double carried, double before) {
  if (carried <= 0) return;
  if (!known() && now < quiet_) return;

  if (!IsSet(eventAt_) || now - eventAt_ > kEventSpan) {
    if (missed_) {
      // The event that disagreed with the old candidate becomes the new one.
      cand_ = event_;
      candAt_ = eventAt_;
    }
    if (known() && testing_) wait_ = std::min(2 * wait_, kMaxWait);
    event_ = 0;
    eventAt_ = now;
    missed_ = fell_ = false;
  }
  event_ = std::max(event_, carried);
  // An event that comes with a fall of the acknowledged rate (the path got worse for
  // another reason) says nothing about the ceiling.
  if (now == eventAt_) {
    fell_ = kConfirm * carried < before;
  } else if (fell_) {
    // A higher peak later in the event can clear the mark, never set it.
    fell_ = kConfirm * event_ < before;
  }

  if (known()) {
    endTest(now);
    if (fell_) return;
    // The event confirms the known ceiling; a much lower one goes on as a possible new candidate.
    if (bps_ <= kConfirm * event_) {
      dropCandidate();
      return;
    }
  }
  if (fell_) return;

  Duration apart = eventAt_ - candAt_;
  if (cand_ <= 0 || apart > kMaxApart) {
    cand_ = event_;
    candAt_ = eventAt_;
  } else if (apart == Duration::zero()) {
    cand_ = event_;
  } else if (apart < kMinApart) {
    // Too close to the candidate to be an independent episode.
  } else if (event_ > kAgree * cand_ || cand_ > kAgree * event_) {
    // Replacing the candidate waits for the next event, when this one's peak is final.
    missed_ = true;
  } else {
    if (!known()) wait_ = kFirstWait;
    bps_ = std::min(event_, cand_);
    dropCandidate();
    endTest(now);
  }
}

void Ceiling::update(LocalTime now, Duration queue, LocalTime lastOveruse, Duration rtt,
                     double acked, double target) {
  if (!known()) return;
  if (!testing_) {
    if (now < next_ || acked < 0.8 * cap()) return;
    testing_ = true;
    level_ = kFirstLevel;
    stepAt_ = heldAt_ = now;
  }
  double e = bps_ * level_;
  if (!IsSet(above_) && kAboveMark * bps_ < std::min(target, e)) above_ = now;
  // Feedback needs a round trip to show the effect of a step.
  if (IsSet(above_) && now - above_ > rtt && now - stepAt_ > rtt) {
    if (queue < kTestQueue) {
      queueSince_ = LocalTime{};
    } else if (!IsSet(queueSince_)) {
      queueSince_ = now;
    }
    bool overused = IsSet(lastOveruse) && lastOveruse > above_ + rtt;
    bool queued = IsSet(queueSince_) && now - queueSince_ >= kTestQueueFor;
    if (overused || queued) {
      fail(now);
      return;
    }
  }
  // Only time spent with both target and acknowledged rate near the level counts.
  if (target >= 0.99 * e && acked >= 0.95 * e) held_ += now - heldAt_;
  heldAt_ = now;
  if (held_ < kStepHold) return;

  if (level_ >= kLastLevel) {
    forget(now);
    return;
  }
  if (level_ > 1) passed_ = level_;
  level_ += kLevelStep;
  stepAt_ = now;
  held_ = Duration::zero();
  queueSince_ = LocalTime{};
}

}  // namespace orvy::bwe
