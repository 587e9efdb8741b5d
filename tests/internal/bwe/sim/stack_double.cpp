/*
 * Plays the two ends around the simulated link: it numbers outgoing packets before passing them to
 * a sink, and turns arrivals into serialized transport-wide feedback. Arrivals gather until
 * report() encodes and clears them, so each goes into the next report after it. MakeFeedback()
 * builds a single message straight from a list of times.
 */
#include "sim/stack_double.h"

#include <cmath>
#include <cstdlib>

namespace orvy::bwe::sim {

Result<size_t> Stamper::Write(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                              const Attributes&) {
  // High byte first, in network order.
  uint8_t seq[2] = {uint8_t(next_ >> 8), uint8_t(next_)};
  ++next_;
  if (Status s = header.SetExtension(id_, seq); !s.ok()) return s.error();
  return sink_(header, payload);
}

void FeedbackMaker::onArrival(uint16_t seq, Duration arrival) {
  int64_t n;
  // The first arrival sets the base, so packets lost before it are not reported.
  if (highest_ < 0) {
    n = seq;
    nextBase_ = n;
  } else {
    // The signed 16-bit difference unwraps the number: after 65,535, a 2 is 3 ahead and becomes
    // 65,538; a late 65,530 is then 8 behind and stays 65,530.
    n = highest_ + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
  }
  if (n > highest_) highest_ = n;
  pending_.emplace(n, arrival);
}

std::vector<std::vector<uint8_t>> FeedbackMaker::report() {
  std::vector<std::vector<uint8_t>> out;
  if (pending_.empty()) return out;
  // Late arrivals, below what an earlier report covered.
  auto fresh = pending_.lower_bound(nextBase_);
  // With the next base at 10 and arrivals 7, 10 and 12, one message covers 7 and another 10 to 12,
  // with 11 marked missing.
  if (fresh != pending_.begin()) {
    out.push_back(build(pending_.begin()->first, std::prev(fresh)->first));
  }
  if (fresh != pending_.end()) {
    out.push_back(build(nextBase_, highest_));
    nextBase_ = highest_ + 1;
  }
  pending_.clear();
  return out;
}

std::vector<uint8_t> FeedbackMaker::build(int64_t first, int64_t last) {
  constexpr int64_t kRef = rtc::kTwccReferenceMicros;
  constexpr int64_t kDelta = rtc::kTwccDeltaMicros;
  int64_t firstArrival = -1;
  for (int64_t n = first; n <= last; ++n) {
    auto it = pending_.find(n);
    if (it == pending_.end()) continue;
    firstArrival = std::chrono::duration_cast<std::chrono::microseconds>(it->second).count();
    break;
  }
  // Rounded down, so the first delta is not negative.
  int64_t ref = firstArrival / kRef;
  int64_t running = ref * kRef;
  std::vector<rtc::TwccArrival> packets;
  for (int64_t n = first; n <= last; ++n) {
    auto it = pending_.find(n);
    if (it == pending_.end()) {
      packets.push_back({});
      continue;
    }
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(it->second).count();
    auto delta = static_cast<int32_t>(std::llround(static_cast<double>(us - running) / kDelta));
    // Advances by the rounded delta, not the true time, so rounding errors do not add up. Deltas
    // turn negative when a packet arrived before its predecessor.
    running += int64_t{delta} * kDelta;
    packets.push_back({true, delta});
  }
  auto fb = rtc::BuildTwccFeedback(1, 2, static_cast<uint16_t>(first), static_cast<uint32_t>(ref) & 0xFFFFFF,
                                   count_++, packets);
  // An empty result means the message could not be built; World::feedback() skips it.
  if (!fb.ok()) return {};
  std::vector<rtc::RtcpPacket> compound{*fb};
  auto bytes = rtc::MarshalRtcp(compound);
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

rtc::TwccFeedback MakeFeedback(uint16_t base, const std::vector<int64_t>& arrivalsMicros) {
  constexpr int64_t kRef = rtc::kTwccReferenceMicros;
  int64_t first = -1;
  for (int64_t a : arrivalsMicros) {
    // A negative time marks a packet that did not arrive.
    if (a >= 0) {
      first = a;
      break;
    }
  }
  int64_t ref = first < 0 ? 0 : first / kRef;
  int64_t running = ref * kRef;
  std::vector<rtc::TwccArrival> packets;
  for (int64_t a : arrivalsMicros) {
    if (a < 0) {
      packets.push_back({});
      continue;
    }
    auto delta = static_cast<int32_t>(std::llround(static_cast<double>(a - running) / rtc::kTwccDeltaMicros));
    running += int64_t{delta} * rtc::kTwccDeltaMicros;
    packets.push_back({true, delta});
  }
  auto fb = rtc::BuildTwccFeedback(1, 2, base, static_cast<uint32_t>(ref), 0, packets);
  if (!fb.ok()) std::abort();
  return *fb;
}

}  // namespace orvy::bwe::sim
