#include "internal/fec/rate.h"

#include <algorithm>
#include <cmath>

namespace orvy::fec {

double tail(int64_t n, int64_t k, double q) {
  if (k >= n) return 0;
  // Σ_{i=0..k} C(n, i) q^i (1 − q)^(n − i), each term from its neighbour.
  double term = std::pow(1 - q, double(n));
  double sum = term;
  const double odds = q / (1 - q);
  for (int64_t i = 1; i <= k; ++i) {
    term *= double(n - i + 1) / double(i) * odds;
    sum += term;
  }
  return std::max(0.0, 1 - sum);
}

int Count(int64_t n, double p) {
  // Written so that a loss figure that is not a number gives no parity.
  if (n < 1 || !(p >= 0.003)) return 0;
  const int64_t m = std::clamp<int64_t>(n / 2, 1, 64);
  const double q = std::min(1.5 * p, 0.5);
  for (int64_t k = 1; k < m; ++k) {
    if (tail(n + k, k, q) <= 0.004) return int(k);
  }
  return int(m);
}

double Overhead(double p) { return Count(16, p) / 16.0; }

bool Due(size_t held, std::chrono::nanoseconds age, bool key_frame) {
  if (held == 0) return false;
  return key_frame || held >= 16 || age >= std::chrono::milliseconds(30);
}

bool IsParity(std::string_view mime) {
  if (mime.size() != kParityMime.size()) return false;
  for (size_t i = 0; i < mime.size(); ++i) {
    char c = mime[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kParityMime[i]) return false;
  }
  return true;
}

}  // namespace orvy::fec
