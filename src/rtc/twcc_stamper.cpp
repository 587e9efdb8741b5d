/*
 * Binding a stream wraps its writer in one that takes a number from the step's shared counter,
 * sets it as a header extension and passes the packet on.
 */
#include "rtc/twcc_stamper.h"

#include "rtc/bytes.h"

namespace orvy::rtc {

class TwccStamper::Writer final : public RtpWriter {
 public:
  Writer(std::shared_ptr<std::atomic<uint16_t>> counter, uint8_t id, std::shared_ptr<RtpWriter> next)
      : counter_(std::move(counter)), id_(id), next_(std::move(next)) {}

  Result<size_t> Write(RtpHeader& header, std::span<const uint8_t> payload, const Attributes& attrs) override {
    uint8_t number[2];
    // fetch_add returns the value before the add: the first packet carries 1, and 65535 is
    // followed by 0. Relaxed order is enough, as the number guards no other data.
    StoreU16(number, counter_->fetch_add(1, std::memory_order_relaxed));
    if (Status set = header.SetExtension(id_, number); !set.ok()) return set.error();
    return next_->Write(header, payload, attrs);
  }

 private:
  std::shared_ptr<std::atomic<uint16_t>> counter_;
  uint8_t id_;
  std::shared_ptr<RtpWriter> next_;
};

InterceptorFactory TwccStamper::Factory() {
  return [](const ChainContext&) -> Result<std::shared_ptr<Interceptor>> { return MakeStep<TwccStamper>(); };
}

std::shared_ptr<RtpWriter> TwccStamper::BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) {
  uint8_t id = info.ExtensionId(kTransportCcUri);
  // Without the extension the stream keeps its own writer and uses up no numbers.
  if (id == 0) return next;
  return std::make_shared<Writer>(next_, id, std::move(next));
}

}  // namespace orvy::rtc
