/*
 * Cleans mono voice frames in place on the capture thread while another thread swaps the models
 * underneath. prepare turns settings into owned stages and lendLocked publishes raw pointers to
 * them; process copies those pointers together with a frame number, and reports that number as
 * ended when it is done with them. Both sides are given settings separately, so process uses a
 * stage only when its own settings ask for it and a pointer to it was lent.
 */
#include "media/audio/capture_clean.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/log.h"
#include "media/audio/level.h"

namespace orvy::media {

namespace {

// The dry line lags by exactly what the denoiser in use delays its output, so the blend
// adds the two signals in step: a lag one frame longer would mix two copies 10 ms apart
// and notch the voice every 100 Hz.
constexpr int kDryLag = rnnoise::Denoiser::kDelay;
constexpr int kStrongDryLag = deepfilter::Denoiser::kDelay;

// Clamping has to come before the cast: converting a float outside the 16-bit range to int16_t is
// undefined.
int16_t Clamp16f(float v) { return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)); }

}  // namespace

// Falls by 30 dB over the range: 0.5 gives 10^-0.75, about 0.18. Both ends give 0, which process
// takes as no blend and no dry line.
double NoiseLeft(double strength) {
  if (strength <= 0 || strength >= 1) return 0;
  return std::pow(10.0, -1.5 * strength);
}

// A 960-sample frame is cut into parts of 120. Steady sound puts about 0.125 of the energy in
// each, while a click inside one part passes 0.7. Silence and frames under 8 samples are never
// clicks.
bool IsClick(std::span<const int16_t> frame) {
  size_t part = frame.size() / 8;
  if (part == 0) return false;
  double total = 0, largest = 0;
  for (size_t p = 0; p < 8; ++p) {
    double e = 0;
    for (size_t i = p * part; i < (p + 1) * part; ++i) e += static_cast<double>(frame[i]) * frame[i];
    total += e;
    largest = std::max(largest, e);
  }
  return total > 0 && largest > 0.7 * total;
}

// `dry` must be at least as long as `frame`. With left 0.25, dry 1000 and a denoised 200, the
// sample becomes 250 + 150 = 400.
void Blend(std::span<int16_t> frame, std::span<const int16_t> dry, float left) {
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = Clamp16f(static_cast<float>(dry[i]) * left + (1 - left) * static_cast<float>(frame[i]));
  }
}

void ApplyVolume(std::span<int16_t> frame, double volume) {
  if (volume == 1) return;
  for (int16_t& v : frame) v = Clamp16(v * volume);
}

void MixDown(std::span<const int16_t> stereo, std::span<int16_t> mono) {
  for (size_t i = 0; i < mono.size() && 2 * i + 1 < stereo.size(); ++i) {
    mono[i] = static_cast<int16_t>((int32_t{stereo[2 * i]} + stereo[2 * i + 1]) / 2);
  }
}

void DelayLine::reserve(size_t lag, size_t frame) {
  buf_.reserve(lag + frame);
  out_.reserve(frame);
}

// Between calls buf_ keeps exactly `lag` samples. With lag 2, the frame a b c d gives 0 0 a b and
// leaves c d for the next call. A changed lag starts again from zeros. The returned span points
// into out_, so the next call overwrites it.
std::span<const int16_t> DelayLine::hold(std::span<const int16_t> frame, int lag) {
  if (buf_.empty() || lag != lag_) {
    lag_ = lag;
    buf_.assign(static_cast<size_t>(lag), 0);
  }
  buf_.insert(buf_.end(), frame.begin(), frame.end());
  out_.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(frame.size()));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(frame.size()));
  return out_;
}

CaptureClean::CaptureClean(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.spawn) parts_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  if (!parts_.emitError) parts_.emitError = [](const Error& e) { LogLine("media: " + e.text()); };
  // The capture thread's buffers at their largest, for voice frames of 20 ms.
  constexpr size_t kFrame = 960;
  listen_.reserve(kFrame);
  dryFrame_.reserve(kFrame);
  dry_.reserve(static_cast<size_t>(std::max(kDryLag, kStrongDryLag)), kFrame);
}

CaptureClean::~CaptureClean() {
  // No frame runs any more; a load still under way frees its model itself.
  std::lock_guard lock(stages_->mu);
  stages_->gone = true;
}

void CaptureClean::Stages::lendLocked() {
  uint64_t last = 0;
  {
    // Pointers and frame count change under one lock, so a frame numbered after `last` has the new
    // pointers. The wait comes after releasing it, so that new frames can begin meanwhile.
    std::lock_guard l(lend);
    lent = {echo.get(), standard.get(), strong.get()};
    last = fence.begun();
  }
  fence.await(last);
}

void CaptureClean::setLoadStrong(std::function<StrongResult()> load) {
  std::lock_guard lock(stages_->mu);
  parts_.loadStrong = std::move(load);
}

bool CaptureClean::strongLoading() const {
  std::lock_guard lock(stages_->mu);
  return stages_->loading;
}

const EchoCanceller* CaptureClean::echo() const {
  std::lock_guard lock(stages_->mu);
  return stages_->echo.get();
}

const rnnoise::Denoiser* CaptureClean::standard() const {
  std::lock_guard lock(stages_->mu);
  return stages_->standard.get();
}

void CaptureClean::prepare(const CleanSettings& s) {
  Stages& st = *stages_;
  // What goes is freed after the lock, once no frame can hold it.
  std::unique_ptr<EchoCanceller> echo;
  std::unique_ptr<deepfilter::Denoiser> strong;
  {
    std::lock_guard lock(st.mu);
    if (s.echoCancellation && !st.echo) {
      st.echo = std::make_unique<EchoCanceller>(parts_.echoRef);
    } else if (!s.echoCancellation) {
      echo = std::move(st.echo);
    }
    // Automatic sensitivity needs this denoiser for its voice probability even with suppression
    // off. If making it fails, the next prepare tries again.
    if ((s.suppression || s.autoSensitivity) && !st.standard) {
      if (auto made = rnnoise::Denoiser::New()) {
        st.standard = std::move(*made);
      } else {
        LogLine("media: " + made.error().text());
      }
    }
    st.wantStrong = s.suppression && s.strong;
    if (!st.wantStrong) {
      strong = std::move(st.strong);
      st.failed = false;
    } else if (!st.strong && !st.loading && !st.failed) {
      // spawn is called with mu held and the task locks mu itself, so a spawn that ran the task
      // inline would deadlock.
      startLoadLocked();
    }
    // Must come before `echo` and `strong` go out of scope: until it returns, a running frame may
    // still use them.
    st.lendLocked();
  }
}

void CaptureClean::startLoadLocked() {
  stages_->loading = true;
  // The task captures copies and the shared stages, never `this`, because it can outlive the
  // object. The slow load runs without mu.
  parts_.spawn([stages = stages_, load = parts_.loadStrong, emit = parts_.emitError] {
    StrongResult made = load();
    if (!made) emit(Wrap("strong noise suppression", made.error()));
    std::unique_ptr<deepfilter::Denoiser> model = made ? std::move(*made) : nullptr;
    std::lock_guard lock(stages->mu);
    stages->loading = false;
    // Unwanted by now (or the chain went): the model is freed here, on the task.
    if (!stages->wantStrong || stages->gone) return;
    stages->failed = model == nullptr;
    stages->strong = std::move(model);
    stages->lendLocked();
  });
}

Cleaned CaptureClean::process(std::span<int16_t> frame, const CleanSettings& s, TimePoint now) {
  Stages& st = *stages_;
  Lent lent;
  uint64_t n = 0;
  {
    // The number taken here keeps the borrowed stages alive until end(n); a path that skipped end
    // would leave lendLocked waiting.
    std::lock_guard lock(st.lend);
    lent = st.lent;
    n = st.fence.begin();
  }
  Cleaned c;
  EchoCanceller* echo = s.echoCancellation ? lent.echo : nullptr;
  usedEcho_ = echo != nullptr;
  if (echo != nullptr) {
    c.echo = echo->process(frame, now);
    seen("echo", frame);
  }

  // Null while the model loads or after it failed, which sends the frame to the standard denoiser
  // below.
  deepfilter::Denoiser* strong = s.suppression && s.strong ? lent.strong : nullptr;
  usedStrong_ = strong != nullptr;
  if (s.suppression || s.autoSensitivity) {
    c.click = IsClick(frame);
    seen("click", frame);
  }

  const double left = s.suppression ? NoiseLeft(s.noiseStrength) : 0;
  if (left > 0) {
    // Taken after echo cancelling, so the blend does not bring the echo back, and before either
    // denoiser changes the frame.
    auto held = dry_.hold(frame, strong != nullptr ? kStrongDryLag : kDryLag);
    dryFrame_.assign(held.begin(), held.end());
    seen("dry", dryFrame_);
  } else {
    dry_.reset();
  }

  if (rnnoise::Denoiser* standard = lent.standard; standard != nullptr) {
    if (s.suppression && strong == nullptr) {
      c.voice = standard->Process(frame);
      seen("denoise", frame);
    } else if (s.autoSensitivity) {
      // Process rewrites what it is given, so a copy is used when only the probability is wanted.
      // The strong model runs later, so this copy is not yet denoised.
      listen_.assign(frame.begin(), frame.end());
      c.voice = standard->Process(listen_);
      seen("listen", listen_);
    }
  }
  if (strong != nullptr) {
    strong->Process(frame);
    seen("strong", frame);
  }

  if (left > 0) {
    Blend(frame, dryFrame_, static_cast<float>(left));
    seen("blend", frame);
  }
  st.fence.end(n);
  return c;
}

}  // namespace orvy::media
