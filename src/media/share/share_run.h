// What one capture run of a screen share offers the share's session, ladder, layers and
// watchers: the running capture's controls (a narrow face over the capture bridge's
// ScreenShare, with the capabilities a platform may lack), the time of each layer's latest
// encoded frame, and the layers' senders.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "media/video/video_sender.h"

namespace orvy::media {

class ScreenShare;

class CaptureRun {
 public:
  virtual ~CaptureRun() = default;
  virtual std::string encoderName() const = 0;
  virtual void forceKeyframe(int layer) = 0;
  virtual int layers() = 0;
  virtual void setBitrate(int layer, int bits_per_second) = 0;
  // Height 0 stops the layer.
  virtual void setLayer(int layer, int height, int fps, int bits_per_second) = 0;
  virtual void setQuality(int max_height, int fps) = 0;
  virtual void stop() = 0;
  // The run's number at the bridge; its error reports carry it.
  virtual uint64_t generation() const = 0;
  // A JPEG of the shared picture at most max_width wide; none when the capture offers no
  // pictures.
  virtual std::optional<Result<std::string>> picture(int /*max_width*/) { return std::nullopt; }
  // Whether the shared window is in front; none when the capture cannot tell.
  virtual std::optional<bool> inFront() { return std::nullopt; }
  virtual std::string program() { return {}; }
};

// The capture bridge's run behind that face.
std::shared_ptr<CaptureRun> BridgeCapture(std::shared_ptr<ScreenShare> share);

// The time of each layer's latest encoded frame on the engine's clock, in nanoseconds since
// its epoch (0: none yet). The sample callback writes, the lower layers' control reads.
struct LayerFrames {
  std::array<std::atomic<int64_t>, 3> at{};
};

using ShareSenders = std::vector<std::shared_ptr<VideoSender>>;

}  // namespace orvy::media
