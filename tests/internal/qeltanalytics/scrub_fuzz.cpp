// Outside text through the scrubber, normalisation and the crash-text reader: nothing may
// crash, and valid UTF-8 must stay valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/qeltanalytics/frames.h"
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
  CrashText crash = ParseCrash(text);
  if (crash.message.find('\n') != std::string::npos) abort();
  for (const Frame& frame : crash.frames) (void)GoSymbol(frame.function);
  return 0;
}
