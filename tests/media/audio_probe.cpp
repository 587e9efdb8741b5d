// A look at the sound system through the device object, for people and scripts:
//   audio_probe devices   prints {"inputs": [...], "outputs": [...]} as the page gets it
//   audio_probe denoise standard|strong in.wav out.wav
//                         denoises a 48 kHz mono 16-bit WAV file as the capture chain would
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "media/audio_io.h"
#include "media/deepfilter/denoiser.h"
#include "media/rnnoise/denoiser.h"
#include "platform/pulse_audio.h"

using namespace orvy;
using namespace orvy::media;

namespace {

// Builds the value from the last byte down, so the result doesn't depend on the host's byte order:
// bytes 80 bb 00 00 give 0xbb80, 48000. The cast to uint8_t keeps a negative char from spreading
// its sign bits. The caller makes sure that four bytes exist at `at`.
uint32_t Le32(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The samples of a 48 kHz mono 16-bit PCM WAV file.
Result<std::vector<int16_t>> ReadWav(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error(std::string(path) + ": cannot be read");
  std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
  // The size test comes first, so both compares stay inside the buffer.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return Error(std::string(path) + ": not a WAV file");
  }
  bool format = false;
  // Walks the chunks after the 12-byte RIFF header; each has a 4-byte name and a 4-byte size, then
  // its body.
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = Le32(b, at + 4);
    // A size running past the end of the file is cut to what is there: in a 144-byte file, a chunk
    // at 36 claiming 4294967295 bytes gets 100. The reads below rely on this.
    if (at + 8 + size > b.size()) size = static_cast<uint32_t>(b.size() - at - 8);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      // Two 16-bit fields share each word, the earlier one in the low half: PCM mono reads as
      // 0x00010001, tag 1 and channels 1.
      uint16_t tag = static_cast<uint16_t>(Le32(b, at + 8) & 0xffff), channels = static_cast<uint16_t>(Le32(b, at + 8) >> 16);
      uint16_t bits = static_cast<uint16_t>(Le32(b, at + 20) >> 16);
      format = tag == 1 && channels == 1 && Le32(b, at + 12) == 48000 && bits == 16;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // The format chunk has to come before the samples; data met first is refused too.
      if (!format) return Error(std::string(path) + ": needs 48 kHz mono 16-bit PCM");
      std::vector<int16_t> out(size / 2);
      std::memcpy(out.data(), b.data() + at + 8, out.size() * 2);
      return out;
    }
    // Chunk bodies are padded to an even length: a size of 5 moves on by 14.
    at += 8 + size + (size & 1);
  }
  return Error(std::string(path) + ": no samples");
}

bool WriteWav(const char* path, const std::vector<int16_t>& s) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
  // 36 is what follows the RIFF size field besides the samples: 4 for WAVE, 24 for the format
  // chunk, 8 for the data header. 96000 is bytes per second, 48000 times 2.
  f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(48000), u32(96000),
      u16(2), u16(16), f.write("data", 4), u32(bytes);
  f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(bytes));
  // A failed open leaves the stream failed and the writes do nothing, so one test here reports it.
  return static_cast<bool>(f);
}

// Returns the exit status for main, which has already limited the model to standard or strong.
int Denoise(const char* model, const char* in, const char* out) {
  auto samples = ReadWav(in);
  if (!samples) {
    std::fprintf(stderr, "audio_probe: %s\n", samples.error().text().c_str());
    return 1;
  }
  std::function<void(std::span<int16_t>)> process;
  std::unique_ptr<rnnoise::Denoiser> standard;
  std::unique_ptr<deepfilter::Denoiser> strong;
  if (std::strcmp(model, "standard") == 0) {
    auto made = rnnoise::Denoiser::New();
    if (!made) return std::fprintf(stderr, "audio_probe: %s\n", made.error().text().c_str()), 1;
    standard = std::move(*made);
    process = [&](std::span<int16_t> f) { standard->Process(f); };
  } else {
    auto made = deepfilter::Denoiser::New();
    if (!made) return std::fprintf(stderr, "audio_probe: %s\n", made.error().text().c_str()), 1;
    strong = std::move(*made);
    process = [&](std::span<int16_t> f) { strong->Process(f); };
  }
  // Denoises in place, 960 samples (20 ms) at a time. A shorter tail is written as it was read: of
  // 2000 samples, the last 80.
  for (size_t at = 0; at + 960 <= samples->size(); at += 960) process(std::span(*samples).subspan(at, 960));
  if (!WriteWav(out, *samples)) {
    std::fprintf(stderr, "audio_probe: %s: cannot be written\n", out);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "denoise") == 0 &&
      (std::strcmp(argv[2], "standard") == 0 || std::strcmp(argv[2], "strong") == 0)) {
    return Denoise(argv[2], argv[3], argv[4]);
  }
  // Wrong usage exits with 2, a failed operation with 1.
  if (argc != 2 || std::strcmp(argv[1], "devices") != 0) {
    std::fprintf(stderr, "usage: audio_probe devices | audio_probe denoise standard|strong in.wav out.wav\n");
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
  // Printed only once both lists are in, so a failure leaves standard output empty.
  std::printf("%s\n", out.dump().c_str());
  (*io)->close();
  return 0;
}
