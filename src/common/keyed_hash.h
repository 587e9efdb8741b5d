// A string hash for tables whose keys come from outside. The standard library's string hash
// has a fixed seed and can be inverted block by block, so a sender can make any number of
// keys that share one value: they all land in one bucket whatever the table's size, and
// every insertion walks that chain. SipHash-2-4 under a key drawn once per process from the
// system's random source gives a sender nothing to aim at.
#pragma once

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvy {

struct SipKey {
  uint64_t k0 = 0, k1 = 0;
};

namespace sip_detail {

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void Eat(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace sip_detail

// SipHash-2-4 of the bytes under the key, as its authors define it (bytes read little-endian).
inline uint64_t SipHash24(const SipKey& key, std::string_view data) {
  sip_detail::State s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1, 0x6c7967656e657261ULL ^ key.k0,
                      0x7465646279746573ULL ^ key.k1};
  const char* p = data.data();
  const char* const whole = p + (data.size() & ~size_t{7});
  for (; p != whole; p += 8) s.Eat(sip_detail::Load64(p));
  uint64_t last = static_cast<uint64_t>(data.size()) << 56;
  for (size_t i = 0; i < (data.size() & 7); ++i) last |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  s.Eat(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The key of this process, drawn on first use. Should the random source fail (it does not
// on any kernel this runs on), the clock and the addresses the loader chose stand in: still
// nothing a sender knows in advance.
inline const SipKey& ProcessSipKey() {
  static const SipKey key = [] {
    SipKey k;
    auto* bytes = reinterpret_cast<unsigned char*>(&k);
    size_t got = 0;
    while (got < sizeof k) {
      ssize_t n = ::getrandom(bytes + got, sizeof k - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        k.k0 ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        k.k1 ^= reinterpret_cast<uintptr_t>(&k) ^ reinterpret_cast<uintptr_t>(&::getrandom);
        break;
      }
    }
    return k;
  }();
  return key;
}

// For unordered containers of strings from outside; looks up by string_view too.
struct KeyedStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return static_cast<size_t>(SipHash24(ProcessSipKey(), s)); }
};

}  // namespace orvy
