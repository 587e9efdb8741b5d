// Keys that the standard library's string hash (libstdc++'s, on 64 bits) maps to one value,
// as a hostile sender makes them: 16 bytes each, the first eight free (a count), the last
// eight solved block by block for a fixed inner state. About one solution in 256 has all
// its bytes below 0x80, which keeps the key ASCII (JSON writes its controls as escapes).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace orvy::testing {

class OneHashKeys {
 public:
  // The next key; every one hashes like the first.
  std::string Next() {
    for (;;) {
      // The next count with seven bits in each byte: the top bits set carry into the next byte.
      free_ = ((free_ | 0x8080808080808080ULL) + 1) & 0x7f7f7f7f7f7f7f7fULL;
      const uint64_t free = free_;
      const uint64_t h1 = (kStart ^ Mix(free)) * kMul;
      const uint64_t solved = Unmix((kTarget * kInverse) ^ h1);
      if ((solved & 0x8080808080808080ULL) != 0) continue;
      std::string key(16, '\0');
      std::memcpy(key.data(), &free, 8);
      std::memcpy(key.data() + 8, &solved, 8);
      return key;
    }
  }

  // The key as a JSON string, appended to `out`: its controls, quotes and backslashes as
  // \u escapes, the rest as it is.
  static void AppendJson(std::string& out, std::string_view key) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : key) {
      auto b = static_cast<unsigned char>(ch);
      if (b < 0x20 || ch == '"' || ch == '\\') {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      } else {
        out.push_back(ch);
      }
    }
    out.push_back('"');
  }

  // Whether these keys collide here: another standard library hashes differently.
  static bool Collide() {
    OneHashKeys keys;
    const size_t first = std::hash<std::string>{}(keys.Next());
    for (int i = 0; i < 8; ++i) {
      if (std::hash<std::string>{}(keys.Next()) != first) return false;
    }
    return sizeof(size_t) == 8;
  }

 private:
  static constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  static constexpr uint64_t kSeed = 0xc70f6907ULL;
  static constexpr uint64_t kStart = kSeed ^ (16 * kMul);  // the state before the first block
  static constexpr uint64_t kTarget = 0x0123456789abcdefULL;  // the state after the second
  static constexpr uint64_t kInverse = [] {
    uint64_t x = kMul;  // Newton's iteration doubles the correct low bits each time
    for (int i = 0; i < 6; ++i) x *= 2 - kMul * x;
    return x;
  }();

  static constexpr uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }  // its own inverse
  static constexpr uint64_t Mix(uint64_t block) { return ShiftMix(block * kMul) * kMul; }
  static constexpr uint64_t Unmix(uint64_t mixed) { return ShiftMix(mixed * kInverse) * kInverse; }
  static_assert(kMul * kInverse == 1);

  uint64_t free_ = 0;  // the free half of the last key tried
};

}  // namespace orvy::testing
