// What the service and the page hand to the gateway and the file routes: frames, call-key
// routes and file paths never crash the client, and what passes keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/gateway_frames.h"
#include "core/server_paths.h"

using namespace orvy::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto frame = DecodeFrame(in)) {
    if (ReconnectAfter(frame->data) < std::chrono::milliseconds(0)) std::abort();
    ReleaseIn(*frame);
    IsVoiceFrame(frame->type);
    // What the loop does with every frame: the voice hook's encoding, the page's copy.
    Dump(frame->data);
    Dump(Json{{"t", frame->type}, {"d", frame->data}});
  }

  // The first line is a method, the rest a route.
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view method = in.substr(0, nl), route = in.substr(nl + 1);
    if (VoiceKeysRoute(method, route)) {
      if (route.find("..") != std::string_view::npos || route.rfind("/voice/", 0) != 0) std::abort();
      if (method == "DELETE" && route.find("/group/key-package?device_id=") == std::string_view::npos) std::abort();
    }
  }

  if (auto clean = CleanFilePath(in); clean.ok()) {
    const std::string& p = *clean;
    std::string_view path = std::string_view(p).substr(0, p.find('?'));
    if (path.rfind("/files/", 0) != 0) std::abort();
    if (path.find("//") != std::string_view::npos || path.find("/../") != std::string_view::npos ||
        path.find("/./") != std::string_view::npos || path.find('#') != std::string_view::npos) {
      std::abort();
    }
    // The query is the caller's, unchanged.
    size_t q = in.find('?');
    if (q != std::string_view::npos && std::string_view(p).substr(p.find('?')) != in.substr(q)) std::abort();
  }
  return 0;
}
