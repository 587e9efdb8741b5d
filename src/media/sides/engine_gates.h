// The engine's six key-frame gates, built once with it: one per share layer and one for
// the camera, each forcing a key frame of the running capture at most every 500 ms, and
// one for each local preview, which every 3 s at most asks the stream's own gate again
// while the preview still waits for a key frame.
#pragma once

#include <array>
#include <memory>

#include "media/sides/engine_services.h"

namespace orvy::media {

class KeyframeGates {
 public:
  static constexpr Duration kPreviewGap = std::chrono::seconds(3);

  // Both must outlive the gates.
  KeyframeGates(EngineClock& clock, EngineServices& services);

  KeyframeGate& share(int layer) { return *share_.at(static_cast<size_t>(layer)); }
  KeyframeGate& camera() { return camera_; }
  KeyframeGate& preview() { return preview_; }
  KeyframeGate& camPreview() { return cam_preview_; }

 private:
  EngineServices& s_;
  std::array<std::unique_ptr<KeyframeGate>, 3> share_;
  KeyframeGate camera_;
  KeyframeGate preview_;
  KeyframeGate cam_preview_;
};

}  // namespace orvy::media
