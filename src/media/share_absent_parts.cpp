// The camera and watching halves of the share side, absent in this build: they answer as
// the absent side does until their own files replace this one.
#include "media/share_side.h"

namespace orvy::media {

bool ShareSession::camPreviewWaitsLocked() const { return absent_.camPreviewWaitsLocked(); }
void ShareSession::forceCamKeyframe() { absent_.forceCamKeyframe(); }
Status ShareSession::StartCamera() { return absent_.StartCamera(); }
void ShareSession::StopCamera() { absent_.StopCamera(); }
bool ShareSession::CameraPresent() { return absent_.CameraPresent(); }

}  // namespace orvy::media
