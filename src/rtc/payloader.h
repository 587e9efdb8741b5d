// A payloader cuts one media frame into RTP payloads and says which packet carries the
// marker bit. Payloads are valid only during the emit call (they may live in a scratch
// buffer), so a writer marshals or copies them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace orvy::rtc {

using PayloadEmit = std::function<void(std::span<const uint8_t> payload, bool marker)>;

class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual void Payload(std::span<const uint8_t> frame, const PayloadEmit& emit) = 0;
};

// Opus (RFC 7587): one frame per packet, unchanged. The marker bit is left clear: it
// would mean the start of a talkspurt, which the sender does not track. Empty frames
// produce nothing.
class OpusPayloader final : public Payloader {
 public:
  void Payload(std::span<const uint8_t> frame, const PayloadEmit& emit) override {
    if (!frame.empty()) emit(frame, false);
  }
};

}  // namespace orvy::rtc
