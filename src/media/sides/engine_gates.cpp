/*
 * Binds each gate to its action: stream gates call the share side directly, while preview gates go
 * back through a stream gate, so preview requests share that stream's pacing.
 */
#include "media/sides/engine_gates.h"

namespace orvy::media {

// The actions capture this, so the object must stay at one address.
KeyframeGates::KeyframeGates(EngineClock& clock, EngineServices& services)
    : s_(services),
      share_{std::make_unique<KeyframeGate>(clock, Duration::zero(), [this] { s_.share().forceKeyframe(0); }),
             std::make_unique<KeyframeGate>(clock, Duration::zero(), [this] { s_.share().forceKeyframe(1); }),
             std::make_unique<KeyframeGate>(clock, Duration::zero(), [this] { s_.share().forceKeyframe(2); })},
      camera_(clock, Duration::zero(), [this] { s_.share().forceCamKeyframe(); }),
      preview_(clock, kPreviewGap,
               [this] {
                 // Carries the answer out of the locked block, because forceKeyframe, the action
                 // behind share(0), takes mu itself.
                 bool waits = false;
                 {
                   std::lock_guard lock(s_.mu());
                   waits = s_.share().previewWaitsLocked();
                 }
                 if (waits) share(0).request();
               }),
      cam_preview_(clock, kPreviewGap, [this] {
        bool waits = false;
        {
          std::lock_guard lock(s_.mu());
          waits = s_.share().camPreviewWaitsLocked();
        }
        // Skipped once the camera preview has its key frame or closes.
        if (waits) camera().request();
      }) {}

}  // namespace orvy::media
