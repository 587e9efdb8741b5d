#include "media/audio/deepfilter/engine.h"

#include <archive.h>
#include <archive_entry.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "media/audio/rnnoise/denoiser.h"

namespace {

constexpr int kRate = 48000;
constexpr size_t kHop = 480;
// The standard denoiser's delay and the suppressor's own (its band split and overlap,
// measured); the line after them makes the whole exactly kDelay.
constexpr size_t kEngineDelay = orvy::media::rnnoise::Denoiser::kDelay + 335;
constexpr size_t kDelay = 1440;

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
  // The standard denoiser first, then the spectral suppressor: a stand-in must not take
  // less off a steady noise than the standard choice does.
  std::unique_ptr<orvy::media::rnnoise::Denoiser> first;
  int16_t piece[kHop] = {};
  std::unique_ptr<webrtc::AudioProcessing> apm;
  size_t hop = kHop;
  float limit = 1;  // linear
  float minDB = -15, maxDB = 35;
  DelayRing dry;   // the input, delayed like the suppressor's output
  DelayRing line;  // the extra delay after the suppressor
  float buf[kHop] = {};
  float dryOut[kHop] = {};
};

extern "C" orvy_df_state* orvy_df_create(const char* archive_path, float atten_lim_db) {
  auto model = ReadModel(archive_path);
  if (model["engine"] != "webrtc-ns" || model["rate"] != std::to_string(kRate)) return nullptr;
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
  st->apm.reset(webrtc::AudioProcessing::Create());
  if (!st->apm) return nullptr;
  st->apm->high_pass_filter()->Enable(false);
  st->apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
  st->apm->noise_suppression()->Enable(true);
  st->limit = std::pow(10.0f, -atten_lim_db / 20);
  st->dry.buf.assign(kEngineDelay, 0.0f);
  st->line.buf.assign(kDelay - kEngineDelay, 0.0f);
  return st.release();
}

extern "C" size_t orvy_df_frame_length(const orvy_df_state* st) { return st->hop; }

extern "C" void orvy_df_set_thresholds(orvy_df_state* st, float min_db, float max_db_erb, float /*max_db_df*/) {
  st->minDB = min_db;
  st->maxDB = max_db_erb;
}

extern "C" float orvy_df_process_frame(orvy_df_state* st, const float* input, float* output) {
  for (size_t i = 0; i < st->hop; ++i) {
    st->piece[i] = static_cast<int16_t>(std::clamp(input[i] * 32768.0f, -32768.0f, 32767.0f));
  }
  st->first->Process(std::span<int16_t>(st->piece, st->hop));
  for (size_t i = 0; i < st->hop; ++i) st->buf[i] = st->piece[i] / 32768.0f;
  float* channels[1] = {st->buf};
  st->apm->ProcessStream(channels, st->hop, kRate, webrtc::AudioProcessing::kMono, kRate,
                         webrtc::AudioProcessing::kMono, channels);
  double ein = 0, eout = 0;
  for (size_t i = 0; i < st->hop; ++i) {
    float d = st->dryOut[i] = st->dry.push(input[i]);
    ein += static_cast<double>(d) * d;
    eout += static_cast<double>(st->buf[i]) * st->buf[i];
  }
  // The thresholds see the SNR as measured: clamped first, the range's own ends could
  // never lie beyond it, and neither the attenuation limit nor the clean pass would act.
  const float snr = static_cast<float>(10 * std::log10(std::max(eout, 1e-12) / std::max(ein - eout, 1e-12)));
  for (size_t i = 0; i < st->hop; ++i) {
    float y = st->buf[i];
    if (snr < st->minDB) y *= st->limit;
    // Clean enough to pass as it came: the input, delayed like the suppressor's output.
    if (snr > st->maxDB) y = st->dryOut[i];
    output[i] = st->line.push(y);
  }
  return std::clamp(snr, -15.0f, 35.0f);
}

extern "C" void orvy_df_free(orvy_df_state* st) { delete st; }
