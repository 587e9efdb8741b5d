/*
 * Turns embedded WAV files into 48 kHz mono samples and keeps them as shared cues. LoadCue finds a
 * file by name and ParseCue checks and unpacks it. CueSet::get fills the whole set on first use
 * and afterwards only looks names up, while AtVolume makes scaled copies and leaves its input
 * alone.
 */
#include "media/audio/cue_file.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "media/audio/mixer.h"

namespace orvy::media {

namespace {

uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t Le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

}  // namespace

Result<std::vector<int16_t>> ParseCue(std::span<const uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return Error("not a WAV file");
  }
  bool have_fmt = false;
  std::optional<std::span<const uint8_t>> data;
  // Chunks may come in any order and unknown ones are skipped; fewer than 8 bytes left at the end
  // are ignored.
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint8_t* id = file.data() + at;
    // Held in 64 bits so that a huge declared size cannot wrap the bounds check below.
    const uint64_t size = Le32(file, at + 4);
    if (at + 8 + size > file.size()) return Error("truncated WAV chunk");
    std::span<const uint8_t> body = file.subspan(at + 8, static_cast<size_t>(size));
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (size < 16) return Error("short fmt chunk");
      const unsigned format = Le16(body, 0), channels = Le16(body, 2), bits = Le16(body, 14);
      const unsigned rate = Le32(body, 4);
      if (format != 1 || channels != 1 || rate != 48000 || bits != 16) {
        return Error(Sprintf("want %d Hz, %d channel, 16-bit PCM; got format %u, %u Hz, %u channels, %u bits", 48000,
                             1, format, rate, channels, bits));
      }
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      data = body;
    }
    // RIFF pads odd-sized chunks to an even length: a 5-byte body moves `at` by 8 + 5 + 1 = 14.
    at += 8 + static_cast<size_t>(size) + (size & 1);
  }
  if (!have_fmt || !data) return Error("WAV without fmt or data");
  const size_t n = data->size() / 2;
  // Rounds up to whole frames, with silence filling the last: one sample more than a frame takes
  // two frames, and no samples give an empty vector. An odd last byte is dropped.
  std::vector<int16_t> pcm((n + Cue::kFrameSamples - 1) / Cue::kFrameSamples * Cue::kFrameSamples, 0);
  for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(Le16(*data, 2 * i));
  return pcm;
}

Result<std::vector<int16_t>> LoadCue(const std::string& name) {
  const std::string path = "cues/" + name + ".wav";
  std::optional<std::span<const uint8_t>> file = EmbeddedCueFile(path);
  if (!file) return Error("open " + path + ": file does not exist");
  return ParseCue(*file);
}

std::vector<int16_t> AtVolume(std::span<const int16_t> samples, double volume) {
  std::vector<int16_t> out(samples.begin(), samples.end());
  // At exactly 1 the samples skip softClip and stay bit for bit the same.
  if (volume == 1) return out;
  const double v = std::clamp(volume, 0.0, 2.0);
  for (int16_t& s : out) s = Mixer::softClip(s * v);
  return out;
}

const std::vector<std::string>& CueSet::Names() {
  // get loads these names only, so a cue file not listed here is never found.
  static const std::vector<std::string> names = {
      "join",   "leave",  "share",    "unshare", "message", "chat",   "viewer_join", "viewer_leave", "mute",
      "unmute", "deafen", "undeafen", "stoke",   "kindle",  "flame1", "flame2",      "flame3"};
  return names;
}

std::shared_ptr<const Cue> CueSet::get(const std::string& name) {
  // Concurrent first callers wait until the whole set is loaded. A cue that fails is logged once,
  // stays absent and yields null from then on, without another try; the others still load.
  std::call_once(once_, [this] {
    for (const std::string& n : Names()) {
      Result<std::vector<int16_t>> pcm = load_(n);
      if (!pcm) {
        Logf("sound %s: %s", n.c_str(), Escape(pcm.error().text()).c_str());
        continue;
      }
      auto cue = std::make_shared<Cue>();
      cue->pcm = std::move(*pcm);
      cues_[n] = std::move(cue);
    }
  });
  auto it = cues_.find(name);
  return it == cues_.end() ? nullptr : it->second;
}

CueSet& CueSet::Process() {
  static CueSet* set = new CueSet();  // never destroyed: cue tasks may outlive main's objects
  return *set;
}

}  // namespace orvy::media
