/*
 * Decides from the container alone, decoding nothing: the path overload opens the file, and the
 * reader overload sniffs its kind, reads its tracks and tests the formats.
 */
#include "internal/videoconv/decision.h"

namespace orvy::videoconv {

bool PlayableVideo(const Track& video) {
  if (video.format != "avc1" && video.format != "avc3") return false;
  int p = video.profile;
  return p == 0 || p == 66 || p == 77 || p == 100;
}

Result<bool> NeedsConversion(Reader& reader, uint64_t size) {
  auto kind = Sniff(reader);
  if (!kind.ok()) return kind.error();
  // Files of other kinds, and below those without a video track, need no conversion.
  if (*kind != Kind::mp4) return false;
  auto movie = ReadMovie(reader, size);
  if (!movie.ok()) return movie.error();
  if (!movie->video) return false;
  if (!PlayableVideo(*movie->video)) return true;
  if (!movie->audio) return false;
  // Reached only with playable video, so sound alone can still force a conversion.
  const std::string& f = movie->audio->format;
  return !(f == "mp4a" || f == "Opus" || f == ".mp3");
}

Result<bool> NeedsConversion(const std::string& path) {
  auto file = FileReader::Open(path);
  if (!file.ok()) return file.error();
  return NeedsConversion(**file, (*file)->size());
}

}  // namespace orvy::videoconv
