// The innermost step of the send path: writes the connection's next transport-wide
// sequence number into every outgoing packet of a stream that negotiated the
// transport-wide congestion-control extension. One 16-bit counter serves every stream of
// the connection, so the far end's feedback covers all of them in one number space. A
// resend gets a new number like any packet, since it is a new packet on the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rtc/interceptor.h"

namespace orvy::rtc {

class TwccStamper final : public Interceptor {
 public:
  static InterceptorFactory Factory();

  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override;

 private:
  class Writer;
  // Shared with the writers, which may outlive the step.
  std::shared_ptr<std::atomic<uint16_t>> next_ = std::make_shared<std::atomic<uint16_t>>(1);
};

}  // namespace orvy::rtc
