// The sound system on Linux: PulseAudio's client library (PipeWire's pulse server speaks
// the same protocol). Each stream runs on a threaded main loop of its own, so the capture
// chain never delays the speakers' requests. A device's id is its server name, its name
// the server's description; monitors of playback devices are not listed.
#pragma once

#include <memory>

#include "media/audio/audio_backend.h"

namespace orvy::platform {

std::shared_ptr<media::AudioBackend> NewPulseAudio();

}  // namespace orvy::platform
