// A radix-2 decimation-in-time transform of a power-of-two length with its bit-reversal
// table and twiddles made once. The complex products are written out: std::complex
// multiplication goes through a library call for the infinite/NaN cases, which made a
// look of the delay finder several times slower.
#pragma once

#include <cstddef>
#include <vector>

namespace orvy::media {

struct Cx {
  double re = 0;
  double im = 0;
};

class Fft {
 public:
  explicit Fft(size_t n);  // n a power of two
  size_t size() const { return n_; }
  // out = the transform of in (in and out of size(), not the same array): forward with
  // exp(-2 pi i k / N); inverse with the conjugate twiddles, divided by N.
  void forward(const Cx* in, Cx* out) const { run(in, out, false); }
  void inverse(const Cx* in, Cx* out) const { run(in, out, true); }

 private:
  void run(const Cx* in, Cx* out, bool inverse) const;

  size_t n_;
  std::vector<size_t> reversed_;
  std::vector<Cx> twiddle_;  // exp(-2 pi i k / N) for k < N / 2
};

}  // namespace orvy::media
