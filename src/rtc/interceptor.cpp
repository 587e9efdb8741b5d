/*
 * Lookups in a stream's negotiated lists, a sender of single packets, and the fallback for NTP
 * time.
 */
#include "rtc/interceptor.h"

#include "rtc/round_trip.h"

namespace orvy::rtc {

uint8_t StreamInfo::ExtensionId(std::string_view uri) const {
  for (const HeaderExtension& e : header_extensions) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

bool StreamInfo::HasFeedback(std::string_view type, std::string_view parameter) const {
  for (const RtcpFeedback& f : feedback) {
    // Both parts must be equal: asking for "nack" with no parameter does not find "nack pli".
    if (f.type == type && f.parameter == parameter) return true;
  }
  return false;
}

void WriteEach(RtcpWriter& writer, std::span<const RtcpPacket> packets) {
  for (const RtcpPacket& p : packets) (void)writer.Write(std::span<const RtcpPacket>(&p, 1));
}

uint64_t ChainClock::NtpNow() const { return ntp_now ? ntp_now() : rtc::NtpNow(); }

}  // namespace orvy::rtc
