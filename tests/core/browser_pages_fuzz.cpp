// The page checks never crash, and what they let through keeps their promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/browser_pages.h"

using namespace orvy::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  if (HandoffPage(url, "orvy.example")) {
    if (url.find('?') != std::string_view::npos || url.find('@') != std::string_view::npos) std::abort();
    if (url.find("#passkey=") == std::string_view::npos) std::abort();
  }
  if (GooglePage(url, "accounts.example") && url.find('@') != std::string_view::npos &&
      url.find('@') < url.find('/', 8)) {
    std::abort();
  }
  IsPairingCode(url);
  return 0;
}
