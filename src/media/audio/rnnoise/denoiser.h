// The standard denoiser: rnnoise with its built-in model, run as a WebAssembly module
// translated to C. Besides denoising it gives the voice probability the gate uses.
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

struct orvy_rnnoise;

namespace orvy::media::rnnoise {

class Denoiser {
 public:
  static constexpr int kPiece = 480;
  // The output lags the input by this much (measured: one piece).
  static constexpr int kDelay = 480;

  static Result<std::unique_ptr<Denoiser>> New();
  ~Denoiser() { Close(); }
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  // Denoises every whole 480-sample piece in place; samples after the last whole piece
  // stay. The largest voice probability of the pieces, 0 without a whole piece.
  float Process(std::span<int16_t> samples);
  // Releases the state; later calls do nothing.
  void Close();

 private:
  explicit Denoiser(orvy_rnnoise* st) : st_(st) {}
  orvy_rnnoise* st_;
  float in_[kPiece] = {};
  float out_[kPiece] = {};
};

}  // namespace orvy::media::rnnoise
