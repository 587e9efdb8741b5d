/*
 * Steps the learned ceiling once per feedback and, when it is forgotten, brings both controllers
 * down to the cap that held until then.
 */
#include "internal/bwe/ceiling_hold.h"

#include <algorithm>
#include <cmath>

namespace orvy::bwe {
namespace {

void LowerTo(double cap, RateControl& rate, LossControl& loss) {
  rate.setTarget(std::min(rate.target(), cap));
  loss.setTarget(std::min(loss.target(), cap));
}

}  // namespace

double CeilingHold::holdUnderCeiling(const Input& in, RateControl& rate, LossControl& loss) {
  LocalTime now = in.now;
  while (!got_.empty() && now - got_.front().at > kKeep) got_.pop_front();
  double before = 0;
  for (const Got& g : got_) {
    if (now - g.at >= kBeforeAge) before = std::max(before, g.bps);
  }
  got_.push_back({now, in.acked});

  // Loss with no queue seen in the last 500 ms is not reported to the ceiling.
  if (in.overflowed && IsSet(in.queueAt) && now - in.queueAt <= kQueueFresh) {
    ceil_.overflow(now, in.recentCarried, before);
  }

  // Read before update, which may forget the ceiling: after that cap() is infinite and the old
  // limit is lost.
  double cap = ceil_.cap();
  ceil_.update(now, in.queue, in.lastOveruse, in.rtt, in.acked, std::min(rate.target(), loss.target()));
  if (!ceil_.known() && std::isfinite(cap)) {
    LowerTo(cap, rate, loss);
    rate.link().reset();
  }
  return ceil_.known() ? ceil_.bps() : 0;
}

void CeilingHold::clear(RateControl& rate, LossControl& loss) {
  if (ceil_.known()) LowerTo(ceil_.cap(), rate, loss);
  ceil_.clear();
}

}  // namespace orvy::bwe
