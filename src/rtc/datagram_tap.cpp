/*
 * Simulates a bad link by deciding, under one lock, whether each datagram is dropped or how long
 * it is held, and counting the outcome.
 */
#include "rtc/datagram_tap.h"

namespace orvy::rtc {

void LossyLink::Set(const Settings& settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
}

LossyLink::Counts LossyLink::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

DatagramTap::Verdict LossyLink::Judge(Way way, std::span<const uint8_t>) {
  std::lock_guard lock(mu_);
  double loss = way == Way::inbound ? settings_.loss_in : settings_.loss_out;
  // The draw lies in [0, 1), so a loss of 0.25 drops about one datagram in four; 0 and 1 are
  // settled without using up a random number.
  bool drop = loss >= 1 || (loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss);
  uint64_t& counter = way == Way::inbound ? (drop ? counts_.dropped_in : counts_.passed_in)
                                          : (drop ? counts_.dropped_out : counts_.passed_out);
  ++counter;
  if (drop) return {.drop = true};
  auto delay = settings_.delay;
  // Both ends are included: delay 20 and jitter 10 give 20 to 30 ms.
  if (settings_.jitter.count() > 0) {
    delay += std::chrono::milliseconds(
        std::uniform_int_distribution<int64_t>(0, settings_.jitter.count())(random_));
  }
  return {.drop = false, .delay = delay};
}

}  // namespace orvy::rtc
