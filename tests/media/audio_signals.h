// Signals for the audio tests: a voiced tone mix that Opus codes well, a spoken sentence
// (espeak-ng, resampled by sox), and the correlation of two sample runs.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/audio/level.h"

namespace orvy::media::testing {

// `n` samples per channel of a 300 Hz voice-like tone with harmonics, amplitude about
// `peak`, starting at sample `from`; channels interleaved and equal.
inline std::vector<int16_t> Voiced(size_t from, size_t n, int channels = 1, double peak = 9000) {
  std::vector<int16_t> out(n * static_cast<size_t>(channels));
  for (size_t i = 0; i < n; ++i) {
    double t = double(from + i) / 48000;
    double v = 0.5 * std::sin(2 * M_PI * 300 * t) + 0.3 * std::sin(2 * M_PI * 900 * t + 1) +
               0.2 * std::sin(2 * M_PI * 2100 * t + 2);
    for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = Clamp16(peak * v);
  }
  return out;
}

// The samples of a raw signed 16-bit file; empty when it cannot be read.
inline std::vector<int16_t> ReadRaw(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

inline void WriteRaw(const std::filesystem::path& path, std::span<const int16_t> s) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
}

// The sentence spoken by espeak-ng as 48 kHz mono samples; empty when the tools fail.
inline std::vector<int16_t> Speech(const std::string& sentence) {
  auto dir = std::filesystem::temp_directory_path() / ("orvy-speech-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto wav = dir / "speech.wav", raw = dir / "speech.raw";
  std::string command = "espeak-ng -w '" + wav.string() + "' '" + sentence + "' && sox '" + wav.string() +
                        "' -r 48000 -c 1 -b 16 -e signed -t raw '" + raw.string() + "'";
  std::vector<int16_t> out;
  if (std::system(command.c_str()) == 0) out = ReadRaw(raw);
  std::filesystem::remove_all(dir);
  return out;
}

// The tests' own arithmetic on their own samples, on one thread: the thread sanitiser has
// nothing to find there, and a check on every read made the lag searches most of some audio
// tests' time under it. A function so marked is not inlined into a watched one, nor a
// watched one into it: inside, raw pointers and no calls.
#define ORVY_TEST_ARITHMETIC __attribute__((no_sanitize("thread")))

ORVY_TEST_ARITHMETIC inline double Correlation(const int16_t* a, const int16_t* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / __builtin_sqrt(aa * bb) : 0;
}

inline double Correlation(std::span<const int16_t> a, std::span<const int16_t> b) {
  return Correlation(a.data(), b.data(), std::min(a.size(), b.size()));
}

// The sum of the products of two runs. Each product of 16-bit samples is a whole number
// below 2^30, so a double holds every partial sum of fewer than 2^23 of them exactly and
// the order of the additions cannot change the result: four lanes at a time, which the
// plain loop (one chain of dependent additions) is several times slower than.
ORVY_TEST_ARITHMETIC inline double ExactDot(const int16_t* a, const int16_t* b, size_t n) {
  typedef double Lanes __attribute__((vector_size(32)));
  typedef int16_t Samples __attribute__((vector_size(8)));
  Lanes s0 = {0, 0, 0, 0}, s1 = s0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Samples a0, b0, a1, b1;
    __builtin_memcpy(&a0, a + i, sizeof a0);
    __builtin_memcpy(&b0, b + i, sizeof b0);
    __builtin_memcpy(&a1, a + i + 4, sizeof a1);
    __builtin_memcpy(&b1, b + i + 4, sizeof b1);
    s0 += __builtin_convertvector(a0, Lanes) * __builtin_convertvector(b0, Lanes);
    s1 += __builtin_convertvector(a1, Lanes) * __builtin_convertvector(b1, Lanes);
  }
  s0 += s1;
  double s = (s0[0] + s0[1]) + (s0[2] + s0[3]);
  for (size_t k = 0; k < (n & 7); ++k) s += double(a[i + k]) * b[i + k];  // fewer than 8 left
  return s;
}

// What Correlation(in, out + lag, n) gives for each lag, to the last bit (the sums are
// exact either way), with in's energy taken once and out's slid along by a sample in and a
// sample out.
ORVY_TEST_ARITHMETIC inline int BestLagOf(const int16_t* in, const int16_t* out, size_t n, int maxLag) {
  int best = 0;
  double bestCorr = -1;
  if (n >= (size_t{1} << 23)) {  // too long for exact sums in any order: the plain way
    for (int lag = 0; lag <= maxLag; ++lag) {
      double c = Correlation(in, out + lag, n);
      if (c > bestCorr) {
        bestCorr = c;
        best = lag;
      }
    }
    return best;
  }
  const double aa = ExactDot(in, in, n);
  double bb = ExactDot(out, out, n);
  for (int lag = 0; lag <= maxLag; ++lag) {
    if (lag > 0) {
      const double gone = out[lag - 1], come = out[size_t(lag) + n - 1];
      bb += come * come - gone * gone;
    }
    const double ab = ExactDot(in, out + lag, n);
    double c = aa > 0 && bb > 0 ? ab / __builtin_sqrt(aa * bb) : 0;
    if (c > bestCorr) {
      bestCorr = c;
      best = lag;
    }
  }
  return best;
}

// The lag (0..maxLag) at which `out` lines up best with `in` over their first `n` samples.
inline int BestLag(std::span<const int16_t> in, std::span<const int16_t> out, size_t n, int maxLag) {
  if (n > in.size() || n + static_cast<size_t>(maxLag) > out.size()) throw std::out_of_range("BestLag: runs too short");
  return BestLagOf(in.data(), out.data(), n, maxLag);
}

// Virtual time: seconds after a fixed start.
inline std::chrono::steady_clock::time_point At(double seconds) {
  return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace orvy::media::testing
