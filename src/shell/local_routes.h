// The local routes ahead of the embedded assets: first the origin gate, then the share-frame
// long poll, the server-file proxy, the chunk route of staged uploads and the voice notes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/http.h"

namespace orvy::shell {

class FrameHub;
class Uploads;
class VoiceNotes;

// Whether a request comes from the page itself: "Origin" and "Referer" (first values) are
// absent, empty or our own origin, and "Sec-Fetch-Site" is absent, empty, "same-origin" or
// "none". Everything else, other sites and unparsable values alike, is refused.
bool FromApp(const platform::HttpHeaders& headers);

// The server's answer to one file, as the proxy passes it on. The body is closed by the
// proxy on every path.
struct FileAnswer {
  int status = 200;
  platform::HttpHeaders headers;
  std::shared_ptr<platform::ByteSource> body;  // may be null for no body
};
// Opens one of the server's files by its path below "/files/" (with "?" and query).
using OpenFileFn = std::function<Result<FileAnswer>(const std::string& target)>;

// The most of one server file the proxy passes on.
inline constexpr size_t kFileCopyLimit = 64 * 1024 * 1024;

// The answer's type and safety headers: plain text and pictures, sound and video (but SVG)
// keep the server's type; anything else is a download. Never sniffed; a strict policy.
void SetFileHeaders(platform::HttpHeaders& headers, std::string_view upstream_type);

// The proxy for "/orvy/file/...": GET and HEAD only.
void ServeFile(const OpenFileFn& open, const platform::HttpRequest& request, platform::Responder& responder);

struct LocalRoutes {
  FrameHub* frames = nullptr;
  OpenFileFn open_file;
  Uploads* uploads = nullptr;  // the chunk route
  const VoiceNotes* voice_notes = nullptr;
};

// The chain placed ahead of `next` (the asset server).
platform::Middleware LocalRouteChain(LocalRoutes routes);

}  // namespace orvy::shell
