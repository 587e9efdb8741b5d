// RTP from the network: parse, and whatever parses must marshal and parse to the same.
#include <cstdlib>

#include "rtc/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = orvy::rtc::RtpPacket::Parse({data, size});
  if (!p) return 0;
  auto bytes = p->Marshal();
  if (!bytes) std::abort();
  auto again = orvy::rtc::RtpPacket::Parse(*bytes);
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
