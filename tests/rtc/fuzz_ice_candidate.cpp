// Remote candidate strings through libnice's parser and the ICE transport's checks.
#include <cstdlib>
#include <string_view>

#include "rtc/ice_candidate.h"

using namespace orvy::rtc;

// The low bit of the first byte is the flag given to both the parser and the address check; the
// rest is the candidate text. Agent and stream are made once and shared by later inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NiceAgent* agent = nice_agent_new(nullptr, NICE_COMPATIBILITY_RFC5245);
  static guint stream = nice_agent_add_stream(agent, 1);
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = ParseRemoteCandidate(agent, stream, text, data[0] & 1);
  // Parsing can succeed with an empty result, so both are tested.
  if (parsed.ok() && *parsed) {
    if ((*parsed)->transport != NICE_CANDIDATE_TRANSPORT_UDP || (*parsed)->component_id != 1) std::abort();
    if (!CheckRemoteAddress(&(*parsed)->addr.s.addr, data[0] & 1).ok()) std::abort();
  }
  return 0;
}
