// videoconv_tool look FILE: what the container reader makes of a file, one fact a line, the
// decision last ("needs conversion: yes" or "no"), or the reader's error text instead.
// videoconv_tool convert SRC DST: converts, one "progress: F" line for each report, then
// "converted" or "error: TEXT" (with "unreadable" when the error says the video cannot be read).
// videoconv_tool index SRC DST: only moves the index first, "placed" or "error: TEXT".
// Exits 0 with a decision or a conversion, 1 with an error, 2 for a wrong command.
#include <cstdio>
#include <string>

#include "internal/videoconv/decision.h"
#include "internal/videoconv/index_first.h"

using namespace orvy::videoconv;

namespace {

void PrintTrack(const char* what, const std::optional<Track>& t) {
  if (!t) {
    std::printf("%s: none\n", what);
    return;
  }
  std::printf("%s: %s profile %d%s\n", what, t->format.c_str(), t->profile, t->enabled ? "" : " disabled");
}

int Convert(const char* src, const char* dst) {
  orvy::Status s = orvy::videoconv::Convert(orvy::CancelSignal::Make(), src, dst, [](double f) {
    std::printf("progress: %.4f\n", f);
    std::fflush(stdout);
  });
  if (s.ok()) {
    std::printf("converted\n");
    return 0;
  }
  std::printf("error: %s\n", s.error().text().c_str());
  if (s.error().is(orvy::ErrorKind::unreadable)) std::printf("unreadable\n");
  return 1;
}

}  // namespace

int Index(const char* src, const char* dst) {
  orvy::Status s = PlaceIndexFirst(src, dst);
  if (s.ok()) {
    std::printf("placed\n");
    return 0;
  }
  std::printf("error: %s\n", s.error().text().c_str());
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "convert") return Convert(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "index") return Index(argv[2], argv[3]);
  if (argc != 3 || std::string(argv[1]) != "look") {
    std::fprintf(stderr, "usage: %s look FILE | convert SRC DST | index SRC DST\n", argv[0]);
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
