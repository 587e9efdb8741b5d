// Transport-wide feedback from the network: parsing must never read out of bounds, and
// whatever parses must marshal back and parse to the same value.
#include <cstdlib>

#include "rtc/twcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = orvy::rtc::TwccFeedback::Parse({data, size});
  if (!f) return 0;
  size_t statuses = 0;
  f->ForEachPacket([&](const orvy::rtc::TwccFeedback::Packet&) { ++statuses; });
  if (statuses != f->packet_status_count) std::abort();
  // A truncated delta list cannot be marshalled as is; anything complete must round-trip.
  auto bytes = f->Marshal();
  if (!bytes) return 0;
  auto again = orvy::rtc::TwccFeedback::Parse(*bytes);
  if (!again) std::abort();
  // Vector chunks read back with all their symbols, so compare what a reader sees.
  std::vector<orvy::rtc::TwccFeedback::Packet> a, b;
  f->ForEachPacket([&](const auto& p) { a.push_back(p); });
  again->ForEachPacket([&](const auto& p) { b.push_back(p); });
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].sequence != b[i].sequence || a[i].status != b[i].status ||
        a[i].has_delta != b[i].has_delta || a[i].delta != b[i].delta) {
      std::abort();
    }
  }
  return 0;
}
