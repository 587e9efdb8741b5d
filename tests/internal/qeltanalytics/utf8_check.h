// Whether bytes are well-formed UTF-8 by shape (lead and continuation bytes), for the
// scrubber's tests and fuzz target.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvy::qeltanalytics::testing {

inline bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace orvy::qeltanalytics::testing
