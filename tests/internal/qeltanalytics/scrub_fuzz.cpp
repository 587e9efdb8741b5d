// Outside text through the scrubber, normalisation and the crash-text reader: nothing may
// crash, and valid UTF-8 must stay valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/qeltanalytics/frames.h"
#include "internal/qeltanalytics/scrub.h"
#include "internal/qeltanalytics/utf8_check.h"

using namespace orvy::qeltanalytics;

using orvy::qeltanalytics::testing::ValidUtf8;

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
