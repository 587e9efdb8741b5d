// videoconv_tool look FILE: what the container reader makes of a file, one fact a line, the
// decision last ("needs conversion: yes" or "no"), or the reader's error text instead.
// Exits 0 with a decision, 1 with an error, 2 for a wrong command.
#include <cstdio>
#include <string>

#include "internal/videoconv/decision.h"

using namespace orvy::videoconv;

namespace {

void PrintTrack(const char* what, const std::optional<Track>& t) {
  if (!t) {
    std::printf("%s: none\n", what);
    return;
  }
  std::printf("%s: %s profile %d%s\n", what, t->format.c_str(), t->profile, t->enabled ? "" : " disabled");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "look") {
    std::fprintf(stderr, "usage: %s look FILE\n", argv[0]);
    return 2;
  }
  auto file = FileReader::Open(argv[2]);
  if (!file.ok()) {
    std::printf("%s\n", file.error().text().c_str());
    return 1;
  }
  auto kind = Sniff(**file);
  if (!kind.ok()) {
    std::printf("%s\n", kind.error().text().c_str());
    return 1;
  }
  std::printf("kind: %s\n", KindName(*kind));
  if (*kind == Kind::webm || *kind == Kind::ebml) {
    auto doc = EbmlDocType(**file);
    if (doc.ok()) std::printf("doctype: %s\n", doc->c_str());
  }
  if (*kind == Kind::mp4) {
    auto movie = ReadMovie(**file, (*file)->size());
    if (movie.ok()) {
      PrintTrack("video", movie->video);
      PrintTrack("audio", movie->audio);
      std::printf("duration: %.3f s\n", static_cast<double>(movie->duration.count()) / 1e9);
    }
  }
  auto needs = NeedsConversion(**file, (*file)->size());
  if (!needs.ok()) {
    std::printf("%s\n", needs.error().text().c_str());
    return 1;
  }
  std::printf("needs conversion: %s\n", *needs ? "yes" : "no");
  return 0;
}
