// CaptureClean: the cleaning steps of the capture chain for a mono voice frame, in their
// order: echo cancelling, the click test, the dry line, the standard or strong denoiser and
// the blend of the dry signal that the noise-suppression strength lets through. The chain
// around it (volume, note, level, gate, meters, sending) calls it first with each frame.
//
// Capture thread only, except the strong model's load, which runs on a task of its own and
// hands its result over through a one-slot queue (mu_ guards only that slot).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "media/base/clock.h"
#include "media/audio/deepfilter/denoiser.h"
#include "media/audio/echo_cancel.h"
#include "media/audio/rnnoise/denoiser.h"

namespace orvy::media {

// The share of the unprocessed signal a noise-suppression strength lets through.
double NoiseLeft(double strength);
// Most of the frame's energy in one eighth of it.
bool IsClick(std::span<const int16_t> frame);
// Each sample becomes dry x left + (1 - left) x itself, in single precision, clamped to
// 16 bits and truncated towards zero.
void Blend(std::span<int16_t> frame, std::span<const int16_t> dry, float left);
// Each sample times the volume, clamped to 16 bits and truncated; nothing at exactly 1.
void ApplyVolume(std::span<int16_t> frame, double volume);
// Interleaved stereo to mono: each pair's mean, truncated towards zero, without overflow.
void MixDown(std::span<const int16_t> stereo, std::span<int16_t> mono);

// The dry signal held back by `lag` samples.
class DelayLine {
 public:
  // The `frame.size()` samples of `lag` samples ago (zeros before the start).
  std::span<const int16_t> hold(std::span<const int16_t> frame, int lag);
  void reset() { buf_.clear(); }
  bool empty() const { return buf_.empty(); }
  int lag() const { return lag_; }

 private:
  int lag_ = 0;
  std::vector<int16_t> buf_;
  std::vector<int16_t> out_;
};

struct CleanSettings {
  bool echoCancellation = true;
  bool suppression = true;  // "noise_suppression" set and the microphone not already cleaned
  bool strong = false;      // "noise_model" is "strong"
  double noiseStrength = 1.0;
  bool autoSensitivity = true;
};

// Sees each stage of a capture frame as it finishes, with the frame as it then stands (the
// dry line's stage: the dry frame; "listen": the copy the voice probability came from).
// For tests that check the chain's order; none in the program.
using StageSpy = std::function<void(std::string_view stage, std::span<const int16_t> frame)>;

struct Cleaned {
  EchoLevels echo;
  bool click = false;
  float voice = 0;  // the standard denoiser's voice probability
};

class CaptureClean {
 public:
  using StrongResult = Result<std::unique_ptr<deepfilter::Denoiser>>;
  struct Parts {
    std::shared_ptr<const EchoRef> echoRef;
    // Loads the strong model; by default from the archive inside the program.
    std::function<StrongResult()> loadStrong = [] { return deepfilter::Denoiser::New(); };
    // Runs a task off the capture thread; by default a thread of its own.
    std::function<void(std::function<void()>)> spawn;
    // "strong noise suppression: ..." and the like, for the page.
    std::function<void(const Error&)> emitError;
    StageSpy spy;
  };
  explicit CaptureClean(Parts parts);

  Cleaned process(std::span<int16_t> frame, const CleanSettings& s, TimePoint now);

  void setLoadStrong(std::function<StrongResult()> load) { parts_.loadStrong = std::move(load); }

  bool hasEcho() const { return echo_ != nullptr; }
  const EchoCanceller* echo() const { return echo_.get(); }
  bool strongInUse() const { return strong_ != nullptr; }
  bool strongLoading() const { return strongLoading_; }
  const DelayLine& dry() const { return dry_; }

 private:
  deepfilter::Denoiser* strongModel(bool want);
  void seen(std::string_view stage, std::span<const int16_t> frame) const {
    if (parts_.spy) parts_.spy(stage, frame);
  }

  Parts parts_;
  std::unique_ptr<EchoCanceller> echo_;
  std::unique_ptr<rnnoise::Denoiser> denoise_;
  std::vector<int16_t> listen_;
  std::unique_ptr<deepfilter::Denoiser> strong_;
  bool strongLoading_ = false;
  bool strongFailed_ = false;
  DelayLine dry_;
  std::vector<int16_t> dryFrame_;

  // The one-slot hand-over from the loading task; shared, since the task may finish after
  // this object is gone.
  struct Slot {
    std::mutex mu;
    std::optional<std::unique_ptr<deepfilter::Denoiser>> ready;  // a null pointer: failed
  };
  std::shared_ptr<Slot> strongIn_ = std::make_shared<Slot>();
};

}  // namespace orvy::media
