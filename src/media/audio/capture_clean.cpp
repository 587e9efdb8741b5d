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

int16_t Clamp16f(float v) { return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)); }

}  // namespace

double NoiseLeft(double strength) {
  if (strength <= 0 || strength >= 1) return 0;
  return std::pow(10.0, -1.5 * strength);
}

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
}

deepfilter::Denoiser* CaptureClean::strongModel(bool want) {
  if (strongLoading_) {
    std::optional<std::unique_ptr<deepfilter::Denoiser>> got;
    {
      std::lock_guard lock(strongIn_->mu);
      got.swap(strongIn_->ready);
    }
    if (got) {
      strongLoading_ = false;
      strong_ = std::move(*got);
      strongFailed_ = strong_ == nullptr;
    }
  }
  if (want) {
    if (!strong_ && !strongLoading_ && !strongFailed_) {
      strongLoading_ = true;
      parts_.spawn([slot = strongIn_, load = parts_.loadStrong, emit = parts_.emitError] {
        StrongResult made = load();
        std::unique_ptr<deepfilter::Denoiser> ready;
        if (made) {
          ready = std::move(*made);
        } else {
          emit(Wrap("strong noise suppression", made.error()));
        }
        std::lock_guard lock(slot->mu);
        slot->ready = std::move(ready);
      });
    }
  } else if (strong_ || strongFailed_) {
    strong_.reset();
    strongFailed_ = false;
  }
  return strong_.get();
}

Cleaned CaptureClean::process(std::span<int16_t> frame, const CleanSettings& s, TimePoint now) {
  Cleaned c;
  if (s.echoCancellation) {
    if (!echo_) echo_ = std::make_unique<EchoCanceller>(parts_.echoRef);
    c.echo = echo_->process(frame, now);
    seen("echo", frame);
  } else if (echo_) {
    echo_->close();
    echo_.reset();
  }

  deepfilter::Denoiser* strong = strongModel(s.suppression && s.strong);
  if (s.suppression || s.autoSensitivity) {
    c.click = IsClick(frame);
    seen("click", frame);
  }

  const double left = s.suppression ? NoiseLeft(s.noiseStrength) : 0;
  if (left > 0) {
    auto held = dry_.hold(frame, strong != nullptr ? kStrongDryLag : kDryLag);
    dryFrame_.assign(held.begin(), held.end());
    seen("dry", dryFrame_);
  } else {
    dry_.reset();
  }

  if ((s.suppression && strong == nullptr) || s.autoSensitivity) {
    if (!denoise_) {
      auto made = rnnoise::Denoiser::New();
      if (made) {
        denoise_ = std::move(*made);
      } else {
        LogLine("media: " + made.error().text());
      }
    }
    if (denoise_ && s.suppression && strong == nullptr) {
      c.voice = denoise_->Process(frame);
      seen("denoise", frame);
    } else if (denoise_) {
      listen_.assign(frame.begin(), frame.end());
      c.voice = denoise_->Process(listen_);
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
  return c;
}

}  // namespace orvy::media
