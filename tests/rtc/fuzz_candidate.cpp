// Candidate strings from the gateway: parse, and what parses writes back to itself.
#include <cstdlib>
#include <string_view>

#include "rtc/sdp_candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = orvy::rtc::IceCandidate::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  auto again = orvy::rtc::IceCandidate::Parse(c->ToString());
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
