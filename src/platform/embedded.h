// Files built into the executable (cmake: orvy_embed_files) and the asset server that
// answers the page's requests for them.
#pragma once

#include <string_view>
#include <vector>

#include "platform/http.h"

namespace orvy::platform {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view data;
};

class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(std::vector<EmbeddedFile> files);
  const EmbeddedFile* Find(std::string_view path) const;
  const std::vector<EmbeddedFile>& files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

// The media type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

// Serves the files: "/" and any path ending in "/" mean that folder's index.html; GET and
// HEAD with byte ranges; 404 "not found" for anything else. `files` must outlive it.
HttpResponse ServeEmbedded(const EmbeddedFiles& files, const HttpRequest& request);
HttpHandler EmbeddedHandler(const EmbeddedFiles* files);

}  // namespace orvy::platform
