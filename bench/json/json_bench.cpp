// json_bench: one object of N keys parsed as outside JSON (ParseJsonBounded), its 16-byte
// keys either counted ("0000000000000000", "0000000000000001", ...) or made to share the
// standard string hash's value, as a hostile service sends them. The ratio of the two parse
// times says whether the keys' hash values matter.
//   json_bench [--rounds R] [N ...]     (default: 10,000, 100,000 and 1,000,000 keys, 5 rounds)
// Prints the best round of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/json_bound.h"
#include "common/one_hash_keys.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ordered = nlohmann::ordered_json;

template <class MakeKey>
std::string Object(int keys, MakeKey make) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) {
    orvy::testing::OneHashKeys::AppendJson(text, make(i));
    text += ":0,";
  }
  text.back() = '}';
  return text;
}

double BestMs(const std::string& text, size_t keys, int rounds) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    Ordered v = orvy::ParseJsonBounded<Ordered>(text);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!v.is_object() || v.size() != keys) {
      std::fprintf(stderr, "the object did not parse whole\n");
      std::exit(1);
    }
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::atoi(a.c_str()) > 0) {
      counts.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R] [N ...]\n", argv[0]);
      return 2;
    }
  }
  if (counts.empty()) counts = {10'000, 100'000, 1'000'000};
  if (!orvy::testing::OneHashKeys::Collide()) {
    std::fprintf(stderr, "this standard library's string hash is not the one the keys are made for\n");
    return 1;
  }
  std::printf("%10s %14s %14s %8s\n", "keys", "counted (ms)", "one hash (ms)", "ratio");
  for (int n : counts) {
    std::string counted = Object(n, [](int i) {
      std::string digits = std::to_string(i);
      return std::string(16 - digits.size(), '0') + digits;
    });
    orvy::testing::OneHashKeys colliding;
    std::string hostile = Object(n, [&](int) { return colliding.Next(); });
    double a = BestMs(counted, size_t(n), rounds);
    double b = BestMs(hostile, size_t(n), rounds);
    std::printf("%10d %14.1f %14.1f %8.2f\n", n, a, b, b / a);
  }
  return 0;
}
