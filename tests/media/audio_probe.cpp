// A look at the sound system through the device object, for people and scripts:
//   audio_probe devices   prints {"inputs": [...], "outputs": [...]} as the page gets it
#include <cstdio>
#include <cstring>

#include "media/audio_io.h"
#include "platform/pulse_audio.h"

using namespace orvy;
using namespace orvy::media;

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "devices") != 0) {
    std::fprintf(stderr, "usage: audio_probe devices\n");
    return 2;
  }
  std::shared_ptr<AudioBackend> backend = platform::NewPulseAudio();
  AudioIO::Parts parts;
  parts.mixer = std::make_shared<Mixer>();
  auto io = AudioIO::Make(*backend, parts);
  if (!io.ok()) {
    std::fprintf(stderr, "audio_probe: %s\n", io.error().text().c_str());
    return 1;
  }
  Json out = Json::object();
  for (auto [key, kind] : {std::pair{"inputs", DeviceKind::capture}, std::pair{"outputs", DeviceKind::playback}}) {
    auto list = (*io)->devices(kind);
    if (!list.ok()) {
      std::fprintf(stderr, "audio_probe: %s\n", list.error().text().c_str());
      return 1;
    }
    Json entries = Json::array();
    for (const AudioDevice& d : *list) entries.push_back(ToJson(d));
    out[key] = entries;
  }
  std::printf("%s\n", out.dump().c_str());
  (*io)->close();
  return 0;
}
