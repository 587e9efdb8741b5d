/*
 * Sent packets are stored under unwrapped sequence numbers, and each feedback is walked in order
 * to rebuild arrival times and turn matching slots into results. onSent moves highest_ forward and
 * unwrap measures from it, so the 16-bit numbers in feedback resolve near the latest sends. The
 * received and lost flags persist in the slot between feedbacks, which lets an arrival reported
 * after a loss count as recovered.
 */
#include "internal/bwe/history.h"

#include <bit>

namespace orvy::bwe {

History::History(size_t slots) : ring_(std::bit_ceil(std::max<size_t>(slots, 1))) {}

int64_t History::unwrap(uint16_t seq) const {
  // Starting one cycle up keeps 0 free to mark an empty slot, and numbers slightly older than the
  // first still unwrap to positive values.
  if (highest_ == 0) return 65536 + seq;
  // The signed 16-bit difference picks the nearest cycle: with highest_ at 131071, seq 2 differs
  // by 3 and gives 131074.
  auto diff = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
  return highest_ + diff;
}

void History::grow() {
  std::vector<Slot> bigger(ring_.size() * 2);
  for (const Slot& s : ring_) {
    // Numbers in different slots under the smaller mask also differ under the larger one, so no
    // entry overwrites another.
    if (s.seq != 0) bigger[static_cast<size_t>(s.seq) & (bigger.size() - 1)] = s;
  }
  ring_.swap(bigger);
}

void History::makeRoom(int64_t seq, LocalTime now) {
  while (ring_.size() < kMaxSlots) {
    const Slot& s = slot(seq);
    if (s.seq == 0 || s.seq == seq || now - s.sent > kFresh) return;
    grow();
  }
  // At the largest size the slot is overwritten whatever it holds.
}

void History::onSent(uint16_t seq, LocalTime now, int64_t size, bool resend, int64_t probe) {
  int64_t n = unwrap(seq);
  if (n > highest_) highest_ = n;
  makeRoom(n, now);
  slot(n) = Slot{n, now, size, resend, false, false, probe};
}

ArrivalTime History::baseTime(uint32_t reference) {
  constexpr int64_t kSpan = int64_t{1} << 24;
  reference &= kSpan - 1;
  if (!refSet_) {
    ref_ = reference;
    refSet_ = true;
  } else {
    int64_t d = (static_cast<int64_t>(reference) - ref_) & (kSpan - 1);
    // Half the span or more counts as a step back: from 10 to 8, d is 16777214 and becomes -2.
    if (d >= kSpan / 2) d -= kSpan;
    ref_ += d;
  }
  return ArrivalTime(std::chrono::microseconds(ref_ * rtc::kTwccReferenceMicros));
}

History::Match History::onFeedback(const rtc::TwccFeedback& fb, LocalTime now) {
  Match m;
  onFeedback(fb, now, m);
  return m;
}

void History::onFeedback(const rtc::TwccFeedback& fb, LocalTime now, Match& out) {
  out.results.clear();
  out.reported = out.lost = out.recovered = 0;
  if (highest_ == 0) return;

  ArrivalTime arrival = baseTime(fb.reference_time);
  int64_t first = unwrap(fb.base_sequence);
  int64_t j = 0;
  bool done = false;
  fb.ForEachPacket([&](const rtc::TwccFeedback::Packet& p) {
    if (done) return;
    int64_t n = first + j++;
    bool received = p.status == rtc::TwccStatus::small_delta || p.status == rtc::TwccStatus::large_delta;
    if (received) {
      // The walk ends where the deltas do: the arrival times after that are unknown.
      if (!p.has_delta) {
        done = true;
        return;
      }
      arrival += std::chrono::microseconds(int64_t{p.delta} * rtc::kTwccDeltaMicros);
    }
    Slot& s = slot(n);
    // A skipped packet's delta has already been added above, because later arrival times build on
    // it.
    if (s.seq != n || now - s.sent > kFresh) return;
    PacketResult r{n, s.sent, s.size, false, ArrivalTime{}, s.probe};
    if (received) {
      if (s.received) return;  // a repeated report changes nothing
      if (s.lost && !s.resend) ++out.recovered;
      s.received = true;
      s.lost = false;
      r.received = true;
      r.arrival = arrival;
      if (!s.resend) ++out.reported;
    } else {
      if (s.received || s.lost) return;
      s.lost = true;
      if (!s.resend) {
        ++out.reported;
        ++out.lost;
      }
    }
    out.results.push_back(r);
  });
}

}  // namespace orvy::bwe
