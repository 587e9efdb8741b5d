/*
 * Runs 16-bit sound through the C host's model one 480-sample piece at a time, by way of two float
 * members, and writes the result back over the input.
 */
#include "media/audio/rnnoise/denoiser.h"

#include <algorithm>

#include "media/audio/rnnoise/host.h"

namespace orvy::media::rnnoise {

Result<std::unique_ptr<Denoiser>> Denoiser::New() {
  orvy_rnnoise* st = orvy_rnnoise_new();
  if (st == nullptr) return Error("rnnoise: the denoiser could not be set up");
  return std::unique_ptr<Denoiser>(new Denoiser(st));
}

float Denoiser::Process(std::span<int16_t> samples) {
  float best = 0;
  if (st_ == nullptr) return best;
  // With 1000 samples the pieces start at 0 and 480, and the last 40 samples are left over.
  for (size_t at = 0; at + kPiece <= samples.size(); at += kPiece) {
    // The model works at 16-bit scale, not on [-1, 1].
    for (int i = 0; i < kPiece; ++i) in_[i] = samples[at + static_cast<size_t>(i)];
    float p = orvy_rnnoise_process(st_, out_, in_);
    if (p < 0) continue;  // the module trapped: the piece stays as it was
    for (int i = 0; i < kPiece; ++i) {
      samples[at + static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(out_[i], -32768.0f, 32767.0f));
    }
    best = std::max(best, p);
  }
  return best;
}

void Denoiser::Close() {
  // The host accepts null, so the destructor may follow an explicit Close.
  orvy_rnnoise_free(st_);
  st_ = nullptr;
}

}  // namespace orvy::media::rnnoise
