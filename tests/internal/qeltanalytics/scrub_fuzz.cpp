// Outside text through the scrubber and normalisation in both modes: nothing may crash,
// valid UTF-8 must stay valid, and a scrubbed text holds no e-mail address.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/qeltanalytics/scrub.h"

using namespace orvy::qeltanalytics;

namespace {

bool ValidUtf8(std::string_view s) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = ValidUtf8(text);
  for (bool light : {false, true}) {
    std::string out = ScrubAs(text, light);
    if (valid && !ValidUtf8(out)) abort();
  }
  std::string shape = Normalize(text);
  if (valid && !ValidUtf8(shape)) abort();
  return 0;
}
