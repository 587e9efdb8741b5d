/*
 * Each packet either extends the current group or closes it, and closing it compares it with the
 * previous group before the packet opens the next one. The first closed group has nothing to
 * compare with, so deltas start with the second. A clock jump or repeated negative arrival deltas
 * discard both groups.
 */
#include "internal/bwe/inter_arrival.h"

namespace orvy::bwe {

void InterArrival::start(LocalTime sent, ArrivalTime arrival, int64_t size) {
  cur_ = Group{sent, sent, arrival, arrival, size, true};
}

void InterArrival::clear() {
  cur_ = Group{};
  prev_ = Group{};
  reordered_ = 0;
}

bool InterArrival::inBurst(LocalTime sent, ArrivalTime arrival) const {
  if (sent == cur_.lastSent) return true;
  Duration arrivalGap = arrival - cur_.complete;
  Duration sendGap = sent - cur_.lastSent;
  // A packet sent 8 ms after the last one but arriving 1 ms after it gained 7 ms in flight, so it
  // joins the group. The window on firstArrival stops such a chain from growing without end.
  return arrivalGap - sendGap < Duration::zero() && arrivalGap <= kGroupSpan &&
         arrival - cur_.firstArrival < kBurstWindow;
}

bool InterArrival::startsNewGroup(LocalTime sent, ArrivalTime arrival) const {
  if (inBurst(sent, arrival)) return false;
  return sent - cur_.firstSent > kGroupSpan;
}

std::optional<InterArrival::Deltas> InterArrival::add(LocalTime sent, ArrivalTime arrival,
                                                      int64_t size) {
  if (!cur_.set) {
    start(sent, arrival, size);
    return std::nullopt;
  }
  if (sent < cur_.firstSent) return std::nullopt;  // sent before the group began: stale
  if (!startsNewGroup(sent, arrival)) {
    if (sent > cur_.lastSent) cur_.lastSent = sent;
    cur_.size += size;
    cur_.complete = arrival;
    return std::nullopt;
  }

  std::optional<Deltas> out;
  if (prev_.set) {
    Deltas d{cur_.lastSent - prev_.lastSent, cur_.complete - prev_.complete};
    Duration mismatch = d.arrival - d.send;
    if (mismatch > kClockJump || mismatch < -kClockJump) {
      // One of the clocks jumped; nothing measured across the jump means anything.
      clear();
      start(sent, arrival, size);
      return std::nullopt;
    }
    if (d.arrival < Duration::zero()) {
      // Both groups stay as they are and this packet is left out; the third negative delta with no
      // other delta between them clears everything.
      if (++reordered_ >= kReorderReset) clear();
      return std::nullopt;
    }
    reordered_ = 0;
    out = d;
  }
  prev_ = cur_;
  start(sent, arrival, size);
  return out;
}

}  // namespace orvy::bwe
