#include "internal/bwe/congestion_controller.h"

#include <type_traits>

namespace orvy::bwe {
namespace {

// The two writer interfaces have the same shape; a packet crosses from one to the other
// unchanged. The header goes on by reference: the stamper below writes the transport-wide
// number into it and the estimator's writer reads it back after the write.
template <class From, class To>
class Forward final : public To {
 public:
  explicit Forward(std::shared_ptr<From> next) : next_(std::move(next)) {}
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                       const Attributes& attrs) override {
    return next_->Write(header, payload, attrs);
  }

 private:
  const std::shared_ptr<From> next_;
};

static_assert(std::is_same_v<Attributes, rtc::Attributes>, "attributes travel between the chains as they are");

}  // namespace

StreamInfo ToStreamInfo(const rtc::StreamInfo& info) {
  StreamInfo out{.mime_type = info.mime_type, .ssrc = info.ssrc, .header_extensions = {}};
  out.header_extensions.reserve(info.header_extensions.size());
  for (const rtc::HeaderExtension& e : info.header_extensions) out.header_extensions.push_back({e.uri, e.id});
  return out;
}

std::shared_ptr<rtc::RtpWriter> CongestionController::AddStream(const rtc::StreamInfo& info,
                                                                std::shared_ptr<rtc::RtpWriter> next) {
  auto below = std::make_shared<Forward<rtc::RtpWriter, RtpWriter>>(std::move(next));
  return std::make_shared<Forward<RtpWriter, rtc::RtpWriter>>(est_->AddStream(ToStreamInfo(info), std::move(below)));
}

Status CongestionController::WriteRTCP(std::span<const rtc::RtcpPacket> packets, const rtc::Attributes& attrs) {
  return est_->WriteRTCP(packets, attrs);
}

Result<std::shared_ptr<CongestionController>> NewCongestionController(Config cfg) {
  auto est = New(std::move(cfg));
  if (!est.ok()) return est.error();
  return std::make_shared<CongestionController>(std::move(*est));
}

rtc::CongestionControllerFactory ControllerFactory(Config cfg, std::function<void(std::shared_ptr<Estimator>)> made) {
  return [cfg = std::move(cfg), made = std::move(made)]() -> Result<std::shared_ptr<rtc::CongestionController>> {
    auto controller = NewCongestionController(cfg);
    if (!controller.ok()) return controller.error();
    if (made) made((*controller)->estimator());
    return std::shared_ptr<rtc::CongestionController>(std::move(*controller));
  };
}

}  // namespace orvy::bwe
