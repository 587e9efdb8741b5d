// The round-trip time of a connection, from the RTCP receiver reports the far end sends
// about our streams (RFC 3550 §6.4.1). The ICE agent cannot report its selected pair's
// round trip, but the reports measure the same path: a report block echoes the middle
// 32 bits of the NTP time of our last sender report (LSR) and how long the far end held
// it (DLSR, 1/65536 s units); the round trip is arrival - LSR - DLSR.
//
// Our sender reports and the arrival times must use the same clock: NtpNow().
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orvy::rtc {

// 64-bit NTP time: seconds since 1900 in the high word, the fraction in the low word.
uint64_t NtpFromTime(std::chrono::system_clock::time_point t);
uint64_t NtpNow();
// The middle 32 bits, as LSR and DLSR count: seconds in 16.16 fixed point.
constexpr uint32_t CompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// The round trip of one report block, or none: no sender report of ours reached the
// far end yet (LSR 0), or the numbers do not add up (a delay longer than the time since
// our report was sent, which only a broken or forged report gives).
std::optional<std::chrono::microseconds> RoundTripFromReport(uint32_t arrival_compact, uint32_t lsr,
                                                             uint32_t dlsr);

// The latest round trip measured on one connection. Thread-safe.
class RoundTripMeter {
 public:
  // One report block about one of our sending SSRCs, received at `arrival` (NTP).
  void OnReportBlock(uint64_t arrival_ntp, uint32_t lsr, uint32_t dlsr);
  std::optional<std::chrono::microseconds> Latest() const;

 private:
  mutable std::mutex mu_;  // guards latest_
  std::optional<std::chrono::microseconds> latest_;
};

}  // namespace orvy::rtc
