// The sound system below the device object: a context that lists the capture and playback
// devices and opens streams on them. Streams carry signed 16-bit samples at 48000 Hz,
// interleaved, asked for in periods of 960 frames (the system may deliver and request any
// amount). The Linux implementation is PulseAudio (src/platform/pulse_audio.h); the tests
// have a virtual one (tests/media/virtual_audio.h). No sound system's header is seen above
// this file.
//
// Each stream calls back on a thread of its own, never with a lock of the caller's held;
// close() returns only after its last callback has returned, and is idempotent.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvy::media {

enum class DeviceKind { capture, playback };

struct DeviceEntry {
  std::string id;    // what opens it
  std::string name;  // as the system shows it, at most 255 bytes
  bool is_default = false;
};

// Interleaved samples, whole frames of the stream's channels.
using CaptureFn = std::function<void(std::span<const int16_t> samples)>;
// Fills out with `frames` frames of the stream's channels.
using RenderFn = std::function<void(std::span<int16_t> out, int frames)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual int channels() const = 0;
  virtual Status start() = 0;
  // False before start and once the stream failed or its device went away.
  virtual bool isStarted() = 0;
  virtual void close() = 0;
};

class AudioContext {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kPeriod = 960;
  static constexpr size_t kMaxName = 255;

  virtual ~AudioContext() = default;
  // In the system's order; no monitors of playback devices.
  virtual Result<std::vector<DeviceEntry>> list(DeviceKind kind) = 0;
  // An empty id opens the system default. Capture has 1 or 2 channels; playback the
  // device's own count.
  virtual Result<std::unique_ptr<AudioStream>> openCapture(const std::string& id, int channels, CaptureFn fn) = 0;
  virtual Result<std::unique_ptr<AudioStream>> openPlayback(const std::string& id, RenderFn fn) = 0;
  virtual void close() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Fails with the system's error when no sound server answers.
  virtual Result<std::shared_ptr<AudioContext>> newContext() = 0;
};

// The microphone permission of the platform. ask calls `answer` once, on any thread, maybe
// before it returns.
class MicPermission {
 public:
  virtual ~MicPermission() = default;
  virtual void ask(std::function<void(bool granted)> answer) = 0;
};

// Linux has no microphone prompt: access is granted at once.
class OpenMicPermission final : public MicPermission {
 public:
  void ask(std::function<void(bool granted)> answer) override { answer(true); }
};

}  // namespace orvy::media
