/*
 * Tallies the packets of one probe window at both ends and turns the tallies into a rate. `onSent`
 * and `onResult` move the counts and the first and last times, `due` says when judging may start,
 * and `result` computes from them. `result` leaves the judged flag alone, so the caller sets it
 * with `markJudged`.
 */
#include "internal/bwe/probe.h"

#include <algorithm>

#include "internal/bwe/numeric.h"

namespace orvy::bwe {

bool Probe::takes(LocalTime now, bool resend) const {
  return !judged_ && !resend && start_ <= now && now < until_;
}

void Probe::onSent(LocalTime now, int64_t size) {
  if (sent_ == 0 || now < firstSent_) firstSent_ = now;
  if (sent_ == 0 || now >= lastSent_) {
    lastSent_ = now;
    lastSize_ = size;
  }
  ++sent_;
  sentBytes_ += size;
}

void Probe::onResult(const PacketResult& r) {
  if (!r.received) {
    ++lost_;
    return;
  }
  if (got_ == 0 || r.arrival < firstArrival_) {
    firstArrival_ = r.arrival;
    firstSize_ = r.size;
  }
  lastArrival_ = got_ == 0 ? r.arrival : std::max(lastArrival_, r.arrival);
  ++got_;
  gotBytes_ += r.size;
  if (long_) delays_.push_back({r.sent, OneWay(r.sent, r.arrival)});
}

bool Probe::due(LocalTime now) const {
  if (judged_ || now < until_) return false;
  if (got_ + lost_ < sent_) return now >= until_ + kGrace;
  return true;
}

Duration Probe::queueGrowth() const {
  if (!long_) return Duration::zero();
  size_t n = delays_.size() / 3;
  size_t k = delays_.size() / 6;
  if (n == 0) return Duration::zero();
  // Results need not come in send order, so a copy is sorted before the thirds are cut. With 18
  // delays, n is 6 and k is 3: the fourth smallest of the last six minus that of the first six.
  std::vector<Delay> bySend = delays_;
  std::stable_sort(bySend.begin(), bySend.end(),
                   [](const Delay& a, const Delay& b) { return a.sent < b.sent; });
  auto kth = [&](size_t from) {
    std::vector<Duration> d;
    for (size_t i = from; i < from + n; ++i) d.push_back(bySend[i].delay);
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
    return d[k];
  };
  return kth(bySend.size() - n) - kth(0);
}

Probe::Result Probe::result() const {
  Duration sendSpan = lastSent_ - firstSent_;
  Duration arrivalSpan = lastArrival_ - firstArrival_;
  if (sent_ < kMinPackets || sendSpan < kMinSendSpan) return {};
  if (got_ < kMinPackets || arrivalSpan <= Duration::zero()) return {0, got_ < sent_, false};

  // The first arrival opens the span, so its bytes are left out, as are those of the last packet
  // sent below. 21 packets of 1200 bytes over 20 ms give 9.6 Mbit/s.
  double receive = static_cast<double>(gotBytes_ - firstSize_) * 8 / Seconds(arrivalSpan);
  double send = static_cast<double>(sentBytes_ - lastSize_) * 8 / Seconds(sendSpan);
  double rate = receive < kUnderSend * send ? receive : std::min(receive, send);
  // Packets still unreported count as lost: 80 received of 100 sent is a loss of 0.2, which cuts
  // the rate to 80 %.
  double loss = 1 - static_cast<double>(got_) / static_cast<double>(sent_);
  if (loss > kLossy) rate *= 1 - loss;
  return {Trunc64(rate), loss > kLossy, queueGrowth() > kQueued};
}

}  // namespace orvy::bwe
