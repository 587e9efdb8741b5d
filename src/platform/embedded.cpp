/*
 * Answers HTTP requests from files held in memory. The table is sorted once, at construction, and
 * then searched by halves. ServeEmbedded turns a request's path into a lookup, then into a 404 or
 * a response whose media type comes from the found file's extension. EmbeddedHandler wraps the
 * same steps as a handler and finishes the responder before it returns.
 */
#include "platform/embedded.h"

#include <algorithm>
#include <string>

namespace orvy::platform {

EmbeddedFiles::EmbeddedFiles(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  // Find's binary search depends on this order.
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

const EmbeddedFile* EmbeddedFiles::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the one asked for, which may be another file,
  // so equality is tested too.
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".wasm", "application/wasm"},
  };
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching the last segment alone keeps the folder's dot in "/v1.2/readme" from passing for an
  // extension; that file gets the fallback type.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext;
    for (char c : name.substr(dot)) ext.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

HttpResponse ServeEmbedded(const EmbeddedFiles& files, const HttpRequest& request) {
  std::string path = request.path.empty() ? "/" : request.path;
  // "/docs/" becomes "/docs/index.html", while "/docs" is looked up as it stands.
  if (path.back() == '/') path += "index.html";
  const EmbeddedFile* file = files.Find(path);
  if (file == nullptr) return HttpError(404, "not found");
  return ServeContent(request, file->data, ContentTypeFor(file->path));
}

HttpHandler EmbeddedHandler(const EmbeddedFiles* files) {
  return [files](std::shared_ptr<const HttpRequest> request, std::shared_ptr<Responder> responder) {
    responder->Finish(ServeEmbedded(*files, *request));
  };
}

}  // namespace orvy::platform
