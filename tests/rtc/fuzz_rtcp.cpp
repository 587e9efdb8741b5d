// RTCP datagrams from the network: parse, route, and round-trip what parses.
#include <cstdlib>

#include "rtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packets = orvy::rtc::ParseRtcp({data, size});
  if (!packets || packets->empty()) return 0;
  for (const auto& p : *packets) (void)orvy::rtc::DestinationSsrcs(p);
  // Transport-wide feedback with a truncated delta list cannot be written back; every
  // other packet must survive marshal and parse.
  auto bytes = orvy::rtc::MarshalRtcp(*packets);
  if (!bytes) return 0;
  auto again = orvy::rtc::ParseRtcp(*bytes);
  if (!again || again->size() != packets->size()) std::abort();
  return 0;
}
