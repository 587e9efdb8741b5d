// The sound system on Linux: PulseAudio's client library (PipeWire's pulse server speaks
// the same protocol). A context's capture streams and its playback streams each run on a
// connection and threaded main loop of their own, kept from one stream to the next, so the
// capture chain never delays the speakers' requests. A device's id is its server name, its
// name the server's description; monitors of playback devices are not listed.
#pragma once

#include <chrono>
#include <memory>

#include "media/audio/audio_backend.h"

namespace orvy::platform {

// How long a server may still hold the sound a playback stream of ours sent it after the
// stream is gone: what it mixed into a device's monitor may be queued further on by another
// of its threads (a loop from the monitor into another device holds its latency, 200 ms by
// default). PulseAudio 16 aborts when a connection ends while another of its threads frees
// a piece of that connection's shared memory (memblock_replace_import), so a connection
// that played outlives its last stream by this much.
inline constexpr std::chrono::milliseconds kServerHoldsPlayed{500};

// The client library's property of a connection that uses no shared memory: what it
// writes goes inside its messages. The playback connections have it; the server sees it
// among the connection's properties.
inline constexpr const char* kNoSharedMemory = "context.force.disable.shm";

std::shared_ptr<media::AudioBackend> NewPulseAudio();

}  // namespace orvy::platform
