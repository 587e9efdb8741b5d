// AudioIO: the voice engine's microphone and speakers on one sound-system context, with at
// most one capture and one playback stream. Capture hands the capture chain whole 20 ms
// frames (960 samples mono, 1920 stereo) whatever amounts the system delivers; playback
// pulls 20 ms of stereo from the mixer, maps it onto the device's channels and gives what
// it played to the echo reference.
//
// Lock: mu_ guards every field. The streams' callbacks never take it: they only use what
// was fixed before the stream started (the frame receiver, the mixer, the echo reference,
// the clock). A callback may take the engine's state lock, and closing a stream waits for
// its callback, so no operation here may run with the engine's state lock held: every
// operation checks it and aborts the program when it is.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "media/audio/audio_backend.h"
#include "media/base/clock.h"
#include "media/audio/echo_ref.h"
#include "media/base/engine_values.h"
#include "media/audio/mixer.h"
#include "media/audio/stream_clock.h"

namespace orvy::media {

class AudioIO {
 public:
  // One whole frame of interleaved samples, and when the microphone had it complete.
  using FrameFn = std::function<void(std::span<const int16_t> frame, int channels, TimePoint at)>;

  struct Parts {
    std::shared_ptr<Mixer> mixer;
    std::shared_ptr<EchoRef> echo;  // may be null
    FrameFn on_frame;
    Clock clock;                    // what the streams' times are read from
    std::mutex* engine_mu = nullptr;  // never held around an operation here
  };

  // "audio context: %w" when the sound system does not answer.
  static Result<std::unique_ptr<AudioIO>> Make(AudioBackend& backend, Parts parts);
  ~AudioIO();

  // "audio context closed" after close.
  Result<std::vector<AudioDevice>> devices(DeviceKind kind);
  // The id of the device matchDevice picks; none for "", an unreadable list or no match.
  std::optional<std::string> findDevice(DeviceKind kind, const std::string& name);
  // The first name equal to `name`; else the first equal once "(<digits>- " reads "(" in
  // both; else -1.
  static int matchDevice(const std::vector<std::string>& names, const std::string& name);

  // Closes both streams, opens capture, then playback (closing capture again when that
  // fails).
  Status start(const std::string& input, const std::string& output, int channels);
  // Closes both streams and opens playback alone.
  Status listen(const std::string& output);
  // Opens capture unless it is open.
  Status startCapture(const std::string& input, int channels);
  void stopCapture();
  void stop();
  // stop, then the context goes; idempotent.
  void close();
  // Playback runs and, when needed, capture too.
  bool running(bool need_capture);
  // A device that was missing when opened is listed again.
  bool returned();

  bool inMissing();
  bool outMissing();

 private:
  AudioIO(Parts parts, std::shared_ptr<AudioContext> ctx);
  void checkCaller() const;
  Status openCaptureLocked(const std::string& input, int channels);
  Status openPlaybackLocked(const std::string& output);
  void closeCaptureLocked();
  void closePlaybackLocked();
  std::optional<std::string> findLocked(DeviceKind kind, const std::string& name);

  const Parts parts_;
  std::mutex mu_;
  std::shared_ptr<AudioContext> ctx_;  // none after close
  std::unique_ptr<AudioStream> capture_, playback_;
  std::string in_name_, out_name_;
  bool in_missing_ = false, out_missing_ = false;
};

// The playback callback's work for `frames` frames of the device's channels (out.size() /
// frames): the mixer renders stereo into scratch (grown only when a request is larger than
// any before); a mono device gets (L + R) / 2, more channels get L, R and silence; then the
// output as written goes to the echo reference.
void toSpeakers(Mixer& mixer, EchoRef* echo, std::vector<int16_t>& scratch, std::span<int16_t> out, int frames,
                TimePoint now);

// Cuts the system's chunks into whole frames of 960 per channel for `on_frame`. One per
// opened capture stream, so no samples of an earlier stream shift the new one's frames.
// Each frame carries when the device had it complete, on the stream's own clock.
class CaptureFramer {
 public:
  CaptureFramer(int channels, AudioIO::FrameFn on_frame, Clock clock);
  void operator()(std::span<const int16_t> samples);

 private:
  const int channels_;
  const AudioIO::FrameFn on_frame_;
  const Clock clock_;
  StreamClock stream_;
  int64_t received_ = 0;  // frames of the stream so far
  std::vector<int16_t> pending_;
};

}  // namespace orvy::media
