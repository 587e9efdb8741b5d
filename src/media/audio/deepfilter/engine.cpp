#include "media/audio/deepfilter/engine.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "media/audio/fft.h"
#include "media/audio/rnnoise/denoiser.h"

namespace {

using orvy::media::Cx;

constexpr int kRate = 48000;
constexpr size_t kHop = 480;
constexpr size_t kDelay = 1440;
// The filter bank: windows of two hops, half overlapping, in a transform of 1024.
constexpr size_t kWindow = 2 * kHop;
constexpr size_t kFft = 1024;
constexpr size_t kBins = kFft / 2 + 1;
// The standard denoiser's delay and the filter bank's own (one hop); the line after them
// makes the whole exactly kDelay.
constexpr size_t kBankDelay = orvy::media::rnnoise::Denoiser::kDelay + kHop;
// The Wiener filter's share of the blend. The two make different mistakes (the standard
// denoiser's per-band gains leave noise between the voice's harmonics and dull its weak
// parts; the filter's per-bin gains leave a little of every noise), so the blend keeps more
// of the voice against what is left than either alone.
constexpr double kBlend = 0.4;
// The filter's lowest gain (-12 dB) and its decision-directed smoothing of the voice's
// power between windows.
constexpr double kFloor = 0.25;
constexpr double kSmooth = 0.85;
constexpr double kMostOver = 2;
// The noise estimates follow the input while the standard denoiser hears no voice in the
// pieces around it.
constexpr float kNoVoice = 0.3f;
constexpr double kNoiseFollow = 0.95;

// "key=value" lines of the archive's model.ini; empty when the archive cannot be read.
std::map<std::string, std::string> ReadModel(const char* path) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path, 16384) == ARCHIVE_OK) {
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      if (std::string(archive_entry_pathname(entry)) != "model.ini" || archive_entry_size(entry) > 4096) continue;
      std::string text(static_cast<size_t>(archive_entry_size(entry)), '\0');
      if (archive_read_data(a, text.data(), text.size()) != static_cast<la_ssize_t>(text.size())) break;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
      }
      break;
    }
  }
  archive_read_free(a);
  return out;
}

}  // namespace

// A fixed delay of its length in samples; a ring, so a frame allocates nothing.
struct DelayRing {
  std::vector<float> buf;
  size_t at = 0;
  float push(float x) {
    if (buf.empty()) return x;
    float y = buf[at];
    buf[at] = x;
    at = at + 1 == buf.size() ? 0 : at + 1;
    return y;
  }
};

struct orvy_df_state {
  // The standard denoiser, and a Wiener filter of the input beside it on a filter bank that
  // carries both: each window's transform holds the input in its real part and the standard
  // denoiser's output, lined up with it, in its imaginary part.
  std::unique_ptr<orvy::media::rnnoise::Denoiser> first;
  int16_t piece[kHop] = {};
  size_t hop = kHop;
  float limit = 1;  // linear
  float minDB = -15, maxDB = 35;
  orvy::media::Fft fft{kFft};
  std::array<float, kWindow> window{};            // its square overlaps to one at half a window
  std::array<float, kWindow + kHop> input{};      // the window lined up with `denoised` comes first
  std::array<float, kWindow> denoised{};
  std::array<Cx, kFft> spectrum{}, blended{}, back{};
  std::array<double, kBins> noise{};  // the input's noise power by bin
  std::array<double, kBins> voice{};  // the filter's last estimate of the voice's power by bin
  bool heard = false;                 // the noise estimate holds a first window
  std::array<float, kHop> overlap{};
  // The voice probabilities of the last pieces: the current one and the three before it,
  // whose samples are in the bank and the line.
  std::array<float, 4> probs{};
  size_t probAt = 0;
  double noiseFloor = -1;  // the input's noise power per sample, for the local SNR
  DelayRing dry;   // the input, delayed like the output
  DelayRing line;  // the extra delay after the filter bank
  float buf[kHop] = {};
  float dryOut[kHop] = {};
};

extern "C" orvy_df_state* orvy_df_create(const char* archive_path, float atten_lim_db) {
  auto model = ReadModel(archive_path);
  if (model["engine"] != "rnnoise-wiener" || model["rate"] != std::to_string(kRate)) return nullptr;
  auto st = std::make_unique<orvy_df_state>();
  try {
    st->hop = std::stoul(model["hop"]);
  } catch (...) {
    return nullptr;
  }
  if (st->hop == 0 || st->hop > kHop) return nullptr;
  auto first = orvy::media::rnnoise::Denoiser::New();
  if (!first) return nullptr;
  st->first = std::move(*first);
  st->limit = std::pow(10.0f, -atten_lim_db / 20);
  for (size_t n = 0; n < kWindow; ++n) {
    st->window[n] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(n) / kWindow)));
  }
  st->dry.buf.assign(kDelay, 0.0f);
  st->line.buf.assign(kDelay - kBankDelay, 0.0f);
  return st.release();
}

extern "C" size_t orvy_df_frame_length(const orvy_df_state* st) { return st->hop; }

extern "C" void orvy_df_set_thresholds(orvy_df_state* st, float min_db, float max_db_erb, float /*max_db_df*/) {
  st->minDB = min_db;
  st->maxDB = max_db_erb;
}

namespace {

// One hop through the standard denoiser and the filter bank into st->buf; whether the
// standard denoiser heard no voice in the pieces still in the bank and the line.
bool Clean(orvy_df_state* st, const float* input) {
  for (size_t i = 0; i < kHop; ++i) {
    st->piece[i] = static_cast<int16_t>(std::clamp(input[i] * 32768.0f, -32768.0f, 32767.0f));
  }
  const float p = st->first->Process(std::span<int16_t>(st->piece, kHop));
  st->probs[st->probAt] = p;
  st->probAt = (st->probAt + 1) % st->probs.size();
  const bool quiet = *std::max_element(st->probs.begin(), st->probs.end()) < kNoVoice;

  std::copy(st->input.begin() + kHop, st->input.end(), st->input.begin());
  std::copy(input, input + kHop, st->input.end() - kHop);
  std::copy(st->denoised.begin() + kHop, st->denoised.end(), st->denoised.begin());
  for (size_t i = 0; i < kHop; ++i) st->denoised[kHop + i] = st->piece[i] / 32768.0f;
  for (size_t n = 0; n < kFft; ++n) {
    st->blended[n] = n < kWindow ? Cx{double(st->input[n] * st->window[n]), double(st->denoised[n] * st->window[n])}
                                 : Cx{};
  }
  st->fft.forward(st->blended.data(), st->spectrum.data());
  for (size_t k = 0; k < kBins; ++k) {
    // The two real signals' transforms out of the one complex one.
    const Cx z = st->spectrum[k], m = st->spectrum[(kFft - k) % kFft];
    const Cx x{(z.re + m.re) / 2, (z.im - m.im) / 2};
    const Cx y{(z.im + m.im) / 2, (m.re - z.re) / 2};
    const double px = x.re * x.re + x.im * x.im;
    if (!st->heard) {
      st->noise[k] = px;
    } else if (quiet) {
      st->noise[k] = kNoiseFollow * st->noise[k] + (1 - kNoiseFollow) * px;
    }
    const double n = std::max(st->noise[k], 1e-18);
    const double prior = kSmooth * st->voice[k] / n + (1 - kSmooth) * std::max(px / n - 1, 0.0);
    // Never more than twice what the standard denoiser keeps of the bin: where that one hears
    // only noise, the filter's chance gains would let some through.
    const double kept = std::sqrt((y.re * y.re + y.im * y.im) / std::max(px, 1e-18));
    const double g = std::min(std::max(prior / (1 + prior), kFloor), kMostOver * kept);
    st->voice[k] = g * g * px;
    const Cx out{(1 - kBlend) * y.re + kBlend * g * x.re, (1 - kBlend) * y.im + kBlend * g * x.im};
    st->blended[k] = out;
    if (k > 0 && k < kFft / 2) st->blended[kFft - k] = {out.re, -out.im};
  }
  st->heard = true;
  st->fft.inverse(st->blended.data(), st->back.data());
  for (size_t i = 0; i < kHop; ++i) {
    const float y = st->overlap[i] + static_cast<float>(st->back[i].re) * st->window[i];
    st->overlap[i] = static_cast<float>(st->back[kHop + i].re) * st->window[kHop + i];
    st->buf[i] = st->line.push(y);
  }
  return quiet;
}

}  // namespace

extern "C" float orvy_df_process_frame(orvy_df_state* st, const float* input, float* output) {
  bool quiet = false;
  if (st->hop == kHop) {
    quiet = Clean(st, input);
  } else {
    // The filter bank is made for its own hop; the wrapper refuses a model of another,
    // which would pass as it came.
    std::copy(input, input + st->hop, st->buf);
  }
  double ein = 0, eout = 0;
  for (size_t i = 0; i < st->hop; ++i) {
    float d = st->dryOut[i] = st->dry.push(input[i]);
    ein += static_cast<double>(d) * d;
    eout += static_cast<double>(st->buf[i]) * st->buf[i];
  }
  // The local SNR is the lower of two views: what the cleaning kept against what it took
  // off, and the piece against the noise floor (the quietest pieces, followed upwards while
  // no voice is heard). Loud voice in a noisy room takes off little, so the first alone
  // would call it clean and pass the room with it; a piece of noise alone sits on the floor.
  const double power = ein / static_cast<double>(st->hop);
  if (st->noiseFloor < 0 || power < st->noiseFloor) {
    st->noiseFloor = power;
  } else if (quiet) {
    st->noiseFloor = kNoiseFollow * st->noiseFloor + (1 - kNoiseFollow) * power;
  }
  const double kept = std::max(eout, 1e-12) / std::max(ein - eout, 1e-12);
  const double overFloor = std::max(power / std::max(st->noiseFloor, 1e-15) - 1, 1e-12);
  const float snr = static_cast<float>(10 * std::log10(std::min(kept, overFloor)));
  for (size_t i = 0; i < st->hop; ++i) {
    float y = st->buf[i];
    if (snr < st->minDB) y *= st->limit;
    // Clean enough to pass as it came: the input, delayed like the output.
    if (snr > st->maxDB) y = st->dryOut[i];
    output[i] = y;
  }
  return std::clamp(snr, -15.0f, 35.0f);
}

extern "C" void orvy_df_free(orvy_df_state* st) { delete st; }
