/*
 * Converts system time to NTP format and derives round trips from report blocks, keeping the
 * latest valid one under a lock.
 */
#include "rtc/round_trip.h"

namespace orvy::rtc {

namespace {

// Seconds from 1900-01-01 (NTP's era 0) to 1970-01-01 (the Unix epoch).
constexpr uint64_t kNtpUnixOffset = 2208988800ull;

}  // namespace

uint64_t NtpFromTime(std::chrono::system_clock::time_point t) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (since < 0) since = 0;
  uint64_t seconds = static_cast<uint64_t>(since) / 1'000'000'000ull;
  uint64_t nanos = static_cast<uint64_t>(since) % 1'000'000'000ull;
  // The remainder is below 2^30, so the shift fits in 64 bits. Half a second, 500000000 ns,
  // becomes 0x80000000.
  uint64_t fraction = (nanos << 32) / 1'000'000'000ull;
  return ((seconds + kNtpUnixOffset) << 32) | fraction;
}

uint64_t NtpNow() { return NtpFromTime(std::chrono::system_clock::now()); }

std::optional<std::chrono::microseconds> RoundTripFromReport(uint32_t arrival_compact, uint32_t lsr, uint32_t dlsr) {
  if (lsr == 0) return std::nullopt;
  uint32_t since_report = arrival_compact - lsr;  // wraps every 18 hours, harmlessly
  if (since_report < dlsr) return std::nullopt;
  uint64_t units = since_report - dlsr;
  // Widened to 64 bits so the product cannot overflow. With arrival 0x30000, LSR 0x10000 and DLSR
  // 0x18000, 32768 units remain, which is 500000 microseconds.
  return std::chrono::microseconds((units * 1'000'000ull) >> 16);
}

void RoundTripMeter::OnReportBlock(uint64_t arrival_ntp, uint32_t lsr, uint32_t dlsr) {
  auto rtt = RoundTripFromReport(CompactNtp(arrival_ntp), lsr, dlsr);
  // An unusable block leaves the previous measurement in place.
  if (!rtt) return;
  std::lock_guard lock(mu_);
  latest_ = rtt;
}

std::optional<std::chrono::microseconds> RoundTripMeter::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

}  // namespace orvy::rtc
