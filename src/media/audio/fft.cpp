/*
 * Copies the input into bit-reversed order, then merges transforms of length 2, 4, 8 and so on up
 * to n in place in the output, with tables the constructor filled.
 */
#include "media/audio/fft.h"

#include <cmath>
#include <numbers>

namespace orvy::media {

Fft::Fft(size_t n) : n_(n), reversed_(n), twiddle_(n / 2) {
  size_t bits = 0;
  while ((size_t{1} << bits) < n) ++bits;
  for (size_t i = 0; i < n; ++i) {
    size_t r = 0;
    // Mirrors the index within its bits: for n = 8, i = 3 (011) lands at 6 (110).
    for (size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    reversed_[i] = r;
  }
  for (size_t k = 0; k < n / 2; ++k) {
    double a = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    twiddle_[k] = {std::cos(a), std::sin(a)};
  }
}

void Fft::run(const Cx* in, Cx* out, bool inverse) const {
  for (size_t i = 0; i < n_; ++i) out[reversed_[i]] = in[i];
  double sign = inverse ? -1 : 1;
  for (size_t len = 2; len <= n_; len <<= 1) {
    size_t half = len / 2;
    size_t stride = n_ / len;
    for (size_t base = 0; base < n_; base += len) {
      for (size_t j = 0; j < half; ++j) {
        // Shorter passes step through the same table: for n = 8 and len = 4 the stride is 2, so j
        // = 1 takes entry 2.
        const Cx& w = twiddle_[j * stride];
        double wim = sign * w.im;
        Cx& a = out[base + j];
        Cx& b = out[base + j + half];
        double tre = b.re * w.re - b.im * wim;
        double tim = b.re * wim + b.im * w.re;
        b = {a.re - tre, a.im - tim};
        a = {a.re + tre, a.im + tim};
      }
    }
  }
  if (inverse) {
    double scale = 1.0 / static_cast<double>(n_);
    for (size_t i = 0; i < n_; ++i) out[i] = {out[i].re * scale, out[i].im * scale};
  }
}

}  // namespace orvy::media
