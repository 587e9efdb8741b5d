/*
 * True only for payload kind 1; testing the type first keeps parity bytes out of payloadKind.
 */
#include "media/sides/engine_services.h"
#include "media/sides/engine_sides.h"

namespace orvy::media {

bool EngineServices::keyframePayload(uint8_t payload_type, std::span<const uint8_t> payload) {
  return payload_type != kParityPayloadType && payloadKind(payload) == 1;
}

}  // namespace orvy::media
