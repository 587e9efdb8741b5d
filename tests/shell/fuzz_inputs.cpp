// What reaches the shell from outside: links and arguments of other processes, the
// preferences file on disk, release versions from the service, the server's content type.
// None may crash, and what they accept must hold up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http.h"
#include "shell/launch.h"
#include "shell/local_routes.h"
#include "shell/updates/prefs.h"
#include "shell/updates/versions.h"

using namespace orvy::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  DeepLink link = ParseDeepLink(text);
  if (link.kind == DeepLink::Kind::app) {
    if (link.value.empty() || link.value.find_first_not_of("0123456789") != std::string::npos) std::abort();
  }
  if (link.kind == DeepLink::Kind::invite) {
    if (link.value.empty() || link.value.front() == '/' || link.value.back() == '/') std::abort();
    if (link.value.size() > kLinkValueLimit || link.value.find("..") != std::string::npos) std::abort();
    for (unsigned char c : link.value) {
      if (c < 0x21 || c > 0x7e || c == '%' || c == '.') std::abort();
    }
  }
  if (link.kind == DeepLink::Kind::app && link.value.size() > kLinkValueLimit) std::abort();
  std::string mode = StartState({text, "--start=" + text});
  if (!mode.empty() && mode != "hidden" && mode != "minimised" && mode != "background") std::abort();

  // Comparing is a strict order.
  if (NewerVersion(text, text)) std::abort();
  if (NewerVersion(text, "0.9.6") && NewerVersion("0.9.6", text)) std::abort();

  // A record read from any bytes writes back as a JSON object that reads the same.
  AppPrefs prefs = AppPrefs::Parse(text);
  prefs.SetIconVersion(text);
  AppPrefs again = AppPrefs::Parse(prefs.Encode());
  if (again.Encode() != prefs.Encode()) std::abort();

  orvy::platform::HttpHeaders headers;
  SetFileHeaders(headers, text);
  std::string type = headers.Get("Content-Type");
  if (type != text && type != "application/octet-stream") std::abort();
  return 0;
}
