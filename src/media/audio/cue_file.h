// The cue sounds: the WAV files kept inside the program (made by cues/make_cues.sh), read
// into whole 20 ms frames of 48 kHz mono samples, and the set of rendered cues that the
// engine plays, made once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "media/sides/engine_sides.h"

namespace orvy::media {

// The file at "cues/<name>.wav" inside the program; none for another path.
std::optional<std::span<const uint8_t>> EmbeddedCueFile(const std::string& path);

// A RIFF/WAVE file of PCM format 1, one channel, 48000 Hz, 16 bits: its samples padded
// with silence to a multiple of 960. Answers the reader's text for anything else.
Result<std::vector<int16_t>> ParseCue(std::span<const uint8_t> file);
// The cue of that name read from the program's files.
Result<std::vector<int16_t>> LoadCue(const std::string& name);
// The samples scaled by the volume clamped to 0..2 through the mixer's soft clip; the same
// samples at exactly 1.
std::vector<int16_t> AtVolume(std::span<const int16_t> samples, double volume);

// The rendered cues: every one-shot cue, loaded at the first ask. A cue that fails to load
// is logged once ("sound %s: %v") and is then not a cue.
class CueSet {
 public:
  using Loader = std::function<Result<std::vector<int16_t>>(const std::string& name)>;
  // The names of the one-shot cues ("hearth" only loops).
  static const std::vector<std::string>& Names();
  explicit CueSet(Loader load = LoadCue) : load_(std::move(load)) {}
  // Null for a name that is not a rendered cue.
  std::shared_ptr<const Cue> get(const std::string& name);
  // The program's one set.
  static CueSet& Process();

 private:
  Loader load_;
  std::once_flag once_;
  std::map<std::string, std::shared_ptr<const Cue>> cues_;  // written once, then read only
};

}  // namespace orvy::media
