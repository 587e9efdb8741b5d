// The strong denoiser: the speech enhancer of engine.h fed with the model archive kept
// inside the program. Made off the capture thread (loading takes long), then used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

struct orvy_df_state;

namespace orvy::media::deepfilter {

// The model archive built into the program.
std::span<const uint8_t> EmbeddedModel();

class Denoiser {
 public:
  static constexpr int kPiece = 480;
  // The output lags the input by exactly this much.
  static constexpr int kDelay = 1440;

  struct Options {
    std::span<const uint8_t> archive = EmbeddedModel();
    // Where the model's private folder goes; by default $XDG_RUNTIME_DIR, else the
    // temporary folder.
    std::optional<std::filesystem::path> under;
  };
  static Result<std::unique_ptr<Denoiser>> New() { return New(Options{}); }
  static Result<std::unique_ptr<Denoiser>> New(const Options& options);
  ~Denoiser() { Close(); }
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  // Denoises every whole 480-sample piece in place; the largest local SNR of the pieces
  // in dB, minus infinity without a whole piece.
  float Process(std::span<int16_t> samples);
  void Close();
  int frameLength() const;

 private:
  explicit Denoiser(orvy_df_state* st) : st_(st) {}
  orvy_df_state* st_;
  float in_[kPiece] = {};
  float out_[kPiece] = {};
};

}  // namespace orvy::media::deepfilter
