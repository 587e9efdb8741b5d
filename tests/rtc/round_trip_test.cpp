/*
 * Checks round-trip time worked out from RTCP report blocks as arrival minus LSR minus DLSR, the
 * meter that holds the last usable result, and the conversion from system time to 64-bit NTP.
 */
#include "rtc/round_trip.h"

#include <gtest/gtest.h>

namespace orvy::rtc {
namespace {

using std::chrono::microseconds;

TEST(RoundTripFromReport, Table) {
  // Compact NTP: 16.16 fixed-point seconds.
  constexpr uint32_t kSecond = 1 << 16;
  struct Case {
    const char* name;
    uint32_t arrival, lsr, dlsr;
    std::optional<int64_t> want_us;
  };
  // In the 40 ms row, 2721 units elapsed less a delay of 100 leave 2621, and 2621 * 1000000 /
  // 65536 truncates to 39993. An exact zero is still a measure, unlike nullopt.
  const Case cases[] = {
      // RFC 3550 §6.4.1's worked example: A=0xb710:8000 LSR=0xb705:2000 DLSR=0x0005:4000 -> 6.125 s.
      {"rfc example", 0xb7108000u, 0xb7052000u, 0x00054000u, 6125000},
      {"40 ms", 100 * kSecond + 2621 + 100, 100 * kSecond, 100, 39993},
      {"no sender report yet", 5 * kSecond, 0, 0, std::nullopt},
      {"delay longer than elapsed", 10 * kSecond, 9 * kSecond, 2 * kSecond, std::nullopt},
      {"zero", 10 * kSecond, 9 * kSecond, kSecond, 0},
      {"across the wrap", 0x00000100u, 0xFFFFFF00u, 0, (0x200ull * 1000000) >> 16},
  };
  for (const Case& c : cases) {
    auto got = RoundTripFromReport(c.arrival, c.lsr, c.dlsr);
    ASSERT_EQ(got.has_value(), c.want_us.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->count(), *c.want_us) << c.name;
    }
  }
}

TEST(RoundTripMeter, KeepsTheLatestGoodMeasure) {
  RoundTripMeter meter;
  EXPECT_FALSE(meter.Latest());
  uint64_t sent = NtpNow();
  uint64_t arrival = sent + (uint64_t{1} << 32) / 20;  // 50 ms later
  meter.OnReportBlock(arrival, CompactNtp(sent), 0);
  ASSERT_TRUE(meter.Latest());
  EXPECT_NEAR(meter.Latest()->count(), 50000, 100);
  // An LSR of zero means the peer has had no sender report yet, so the earlier 50 ms must survive.
  meter.OnReportBlock(arrival, 0, 0);  // says nothing
  EXPECT_NEAR(meter.Latest()->count(), 50000, 100);
}

TEST(Ntp, EpochAndFraction) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  uint64_t ntp = NtpFromTime(t);
  // 1.5 s after the Unix epoch: 2208988800 + 1 whole seconds, and half of 2^32 as the fraction.
  EXPECT_EQ(ntp >> 32, 2208988801ull);
  EXPECT_EQ(static_cast<uint32_t>(ntp), 0x80000000u);
}

}  // namespace
}  // namespace orvy::rtc
