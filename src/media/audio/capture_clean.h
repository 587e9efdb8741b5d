// CaptureClean: the cleaning steps of the capture chain for a mono voice frame, in their
// order: echo cancelling, the click test, the dry line, the standard or strong denoiser and
// the blend of the dry signal that the noise-suppression strength lets through. The chain
// around it (volume, note, level, gate, meters, sending) calls it first with each frame.
//
// The stages that cost memory to hold (the echo canceller with its filter, the two
// denoisers) are built and freed off the capture thread, by `prepare` on the settings path
// and by the strong model's load on a task of its own, and lent to the capture thread one
// frame at a time: it never allocates or frees one, nor waits for their making. What is let
// go is freed once no frame that may still use it runs.
//
// Locks: stages_->mu (the owned stages, the load's state; off the capture thread only)
// before stages_->lend (what the next frame borrows, with the frame count: a leaf that
// lends its priority, held only to copy). The capture thread takes only lend; the
// dry line, `listen` and the click test are its own.
#pragma once

#include <atomic>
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
#include "media/audio/frame_fence.h"
#include "media/audio/rnnoise/denoiser.h"
#include "media/audio/sound_mutex.h"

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
  // Room for frames of `frame` samples at lags up to `lag`, so that no frame allocates.
  void reserve(size_t lag, size_t frame);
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
  ~CaptureClean();
  CaptureClean(const CaptureClean&) = delete;
  CaptureClean& operator=(const CaptureClean&) = delete;

  // ---- Off the capture thread: the settings path
  // Builds the stages these settings use and lets go of those they no longer use: the
  // canceller and the strong model go as soon as they are switched off (a canceller
  // switched on again starts fresh), the standard denoiser stays once made. The strong
  // model loads on a task; a failed load stays failed (the standard denoiser does the
  // work) until settings that do not want it come. Waits at most for the frame under way
  // before it frees anything.
  void prepare(const CleanSettings& s);
  void setLoadStrong(std::function<StrongResult()> load);

  // ---- The capture thread
  // Uses each stage the settings ask for once `prepare` has made it.
  Cleaned process(std::span<int16_t> frame, const CleanSettings& s, TimePoint now);

  // ---- For tests, between frames
  bool hasEcho() const { return usedEcho_; }        // the last frame was echo-cancelled
  bool strongInUse() const { return usedStrong_; }  // the strong model denoised the last frame
  bool strongLoading() const;
  // The canceller made and not yet let go; null when none.
  const EchoCanceller* echo() const;
  // The standard denoiser once made; null before.
  const rnnoise::Denoiser* standard() const;
  // The settings path waits for a frame under way before it frees what it let go of.
  bool waitingForAFrame() const { return stages_->fence.waiting(); }
  const DelayLine& dry() const { return dry_; }

 private:
  // What a frame borrows.
  struct Lent {
    EchoCanceller* echo = nullptr;
    rnnoise::Denoiser* standard = nullptr;
    deepfilter::Denoiser* strong = nullptr;
  };
  // Shared with the strong model's load, which may end after this object is gone.
  struct Stages {
    std::mutex mu;
    std::unique_ptr<EchoCanceller> echo;
    std::unique_ptr<rnnoise::Denoiser> standard;
    std::unique_ptr<deepfilter::Denoiser> strong;
    bool wantStrong = false;
    bool loading = false;
    bool failed = false;
    bool gone = false;  // the chain went; a load that ends frees its model

    SoundMutex lend;
    Lent lent;          // under lend
    FrameFence fence;   // frames begin under lend

    // Under mu: lends what is owned now to the frames that begin from here on and waits
    // until none that began before runs.
    void lendLocked();
  };
  void seen(std::string_view stage, std::span<const int16_t> frame) const {
    if (parts_.spy) parts_.spy(stage, frame);
  }
  void startLoadLocked();

  Parts parts_;
  const std::shared_ptr<Stages> stages_ = std::make_shared<Stages>();

  // The capture thread's own.
  std::vector<int16_t> listen_;
  DelayLine dry_;
  std::vector<int16_t> dryFrame_;
  bool usedEcho_ = false;
  bool usedStrong_ = false;
};

}  // namespace orvy::media
