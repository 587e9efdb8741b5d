/*
 * Adapts H264Encoder to the LayerEncoder interface: the factory opens an encoder, wires its output
 * straight through and wraps it, or returns the error from opening.
 */
#include "media/video/layer_encoder.h"

#include "media/video/h264_encoder.h"

namespace orvy::media {

namespace {

class X264Layer : public LayerEncoder {
 public:
  explicit X264Layer(std::shared_ptr<H264Encoder> encoder) : encoder_(std::move(encoder)) {}
  ~X264Layer() override { Close(); }

  Status Encode(VideoPicture picture, bool key) override {
    // Must precede the hand-over, or the worker could take the picture before the request is set.
    // If the picture is refused, the request waits for a later one.
    if (key) encoder_->ForceKeyFrame();
    return encoder_->Encode(std::move(picture));
  }
  Status SetBitrate(int64_t bps) override { return encoder_->SetBitrate(bps); }
  bool low_latency() const override { return encoder_->low_latency(); }
  void Close() override { encoder_->Close(); }

 private:
  std::shared_ptr<H264Encoder> encoder_;
};

}  // namespace

LayerEncoderFactory X264LayerEncoders() {
  return [](int, const EncoderSettings& settings,
            std::function<void(EncodedUnit)> output) -> Result<std::unique_ptr<LayerEncoder>> {
    H264Encoder::Callbacks callbacks;
    // The failure callbacks stay empty, which H264Encoder checks for before calling them.
    callbacks.output = std::move(output);
    auto encoder = H264Encoder::Open(settings, std::move(callbacks));
    if (!encoder.ok()) return std::move(encoder).error();
    return std::unique_ptr<LayerEncoder>(new X264Layer(std::move(*encoder)));
  };
}

}  // namespace orvy::media
