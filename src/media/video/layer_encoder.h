// One share layer's encoder as the share's state sees it, and the seam that makes them:
// the real one is an H264Encoder (x264 on a thread of its own); tests put in fakes that
// record what they are given or refuse to be made.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "media/video/video_picture.h"

namespace orvy::media {

class LayerEncoder {
 public:
  virtual ~LayerEncoder() = default;
  // A picture of the encoder's size; `key` makes it an IDR.
  virtual Status Encode(VideoPicture picture, bool key) = 0;
  virtual Status SetBitrate(int64_t bits_per_second) = 0;
  virtual bool low_latency() const = 0;
  // Encodes what waits and flushes; the units reach the output before it returns.
  virtual void Close() = 0;
};

// Makes the encoder of `layer` at the settings' size; its units go to `output`, on any
// thread, for different layers at the same time.
using LayerEncoderFactory = std::function<Result<std::unique_ptr<LayerEncoder>>(
    int layer, const EncoderSettings& settings, std::function<void(EncodedUnit)> output)>;

LayerEncoderFactory X264LayerEncoders();

}  // namespace orvy::media
