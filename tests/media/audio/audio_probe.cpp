// A look at the sound system through the device object, for people and scripts:
//   audio_probe devices   prints {"inputs": [...], "outputs": [...]} as the page gets it
//   audio_probe denoise standard|strong in.wav out.wav
//                         denoises a 48 kHz mono 16-bit WAV file as the capture chain would
//   audio_probe note in.wav out.webm
//                         records a 48 kHz mono 16-bit WAV file as a voice note: an engine
//                         whose only microphone plays the file, through the capture chain
//                         with the default settings; prints the note's duration
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "media/audio/audio_io.h"
#include "media/audio/deepfilter/denoiser.h"
#include "media/engine/engine.h"
#include "media/audio/rnnoise/denoiser.h"
#include "media/audio/voice_audio.h"
#include "platform/pulse_audio.h"

using namespace orvy;
using namespace orvy::media;

namespace {

// Reads four bytes, lowest first: 80 BB 00 00 gives 48000. The cast to uint8_t matters where char
// is signed, since BB would otherwise extend into the upper bits. The caller makes sure that at +
// 4 bytes are there.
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
  // The 12 bytes are "RIFF", a size and "WAVE". The size is not looked at; the length of the file
  // decides where reading ends.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return Error(std::string(path) + ": not a WAV file");
  }
  bool format = false;
  // Walks the chunks, each a four-letter name, a size and its content. Unknown ones are stepped
  // over, so extra chunks before the samples do no harm.
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = Le32(b, at + 4);
    // A size past the end is cut to what the file has. Programs that write a WAV to a pipe cannot
    // know the length and may leave 0xFFFFFFFF there.
    if (at + 8 + size > b.size()) size = static_cast<uint32_t>(b.size() - at - 8);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      // One 32-bit read covers two 16-bit fields, the lower half being the first in the file: 01
      // 00 01 00 is tag 1 (PCM) and one channel. The bits per sample are likewise the upper half
      // of the word at 20.
      uint16_t tag = static_cast<uint16_t>(Le32(b, at + 8) & 0xffff), channels = static_cast<uint16_t>(Le32(b, at + 8) >> 16);
      uint16_t bits = static_cast<uint16_t>(Le32(b, at + 20) >> 16);
      format = tag == 1 && channels == 1 && Le32(b, at + 12) == 48000 && bits == 16;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // False also when no format chunk has come yet, so the format has to stand before the
      // samples.
      if (!format) return Error(std::string(path) + ": needs 48 kHz mono 16-bit PCM");
      // An odd last byte is dropped. The bytes are copied as they are, which is right on a
      // little-endian machine.
      std::vector<int16_t> out(size / 2);
      std::memcpy(out.data(), b.data() + at + 8, out.size() * 2);
      return out;
    }
    // Chunks start at even offsets: a chunk of 5 bytes is followed by one byte of padding.
    at += 8 + size + (size & 1);
  }
  return Error(std::string(path) + ": no samples");
}

// Writes the numbers as they lie in memory, so the header too counts on a little-endian machine.
bool WriteWav(const char* path, const std::vector<int16_t>& s) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
  // 36 is the header after the size field: 4 for "WAVE", 24 for the format chunk and 8 for the
  // head of the data chunk. 96000 is bytes per second, 48000 samples of 2 bytes.
  f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(48000), u32(96000),
      u16(2), u16(16), f.write("data", 4), u32(bytes);
  f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(bytes));
  return static_cast<bool>(f);
}

int Denoise(const char* model, const char* in, const char* out) {
  auto samples = ReadWav(in);
  if (!samples) {
    std::fprintf(stderr, "audio_probe: %s\n", samples.error().text().c_str());
    return 1;
  }
  std::function<void(std::span<int16_t>)> process;
  // Both owners live outside the branches because process refers to them and runs after the branch
  // has ended.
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
  // Works in place on whole frames. A rest shorter than 960 stays as it was read: of 2000 samples
  // the last 80 are written undenoised. The denoiser's own delay stays in the output.
  for (size_t at = 0; at + 960 <= samples->size(); at += 960) process(std::span(*samples).subspan(at, 960));
  if (!WriteWav(out, *samples)) {
    std::fprintf(stderr, "audio_probe: %s: cannot be written\n", out);
    return 1;
  }
  return 0;
}

// A sound system whose one microphone plays a file as fast as the chain takes it, once,
// from its start; it has no speakers.
class FileMicrophone final : public AudioBackend {
 public:
  explicit FileMicrophone(std::vector<int16_t> samples) : samples_(std::move(samples)) {}
  // Set once every sample went to the chain.
  std::shared_future<void> played() const { return played_; }

  // Contexts and their streams point back to this object, so it has to outlive them. They share
  // its samples, and a new stream plays them from the start again.
  Result<std::shared_ptr<AudioContext>> newContext() override {
    return std::shared_ptr<AudioContext>(std::make_shared<Context>(*this));
  }

 private:
  class Stream final : public AudioStream {
   public:
    Stream(FileMicrophone& m, CaptureFn fn) : m_(m), fn_(std::move(fn)) {}
    // Closes first, because destroying a std::thread that is still joinable ends the program.
    ~Stream() override { close(); }
    int channels() const override { return 1; }
    Status start() override {
      // A second start on the same stream does nothing, even after the file has ended, as the
      // thread stays joinable until close.
      if (!feeder_.joinable()) {
        started_ = true;
        feeder_ = std::thread([this] {
          const std::vector<int16_t>& s = m_.samples_;
          // There is no pacing: the next piece goes out as soon as the chain returns. closed_ is
          // looked at between pieces, and the last piece may be shorter than 960.
          for (size_t at = 0; at < s.size() && !closed_; at += 960) {
            fn_(std::span(s).subspan(at, std::min<size_t>(960, s.size() - at)));
          }
          // A promise can be set once and throws the second time, so the first feeder to finish
          // sets it and later ones skip it. A feeder stopped by close gets here too, so a waiter
          // is let go in that case as well.
          if (!m_.done_.exchange(true)) m_.done_promise_.set_value();
        });
      }
      return Ok();
    }
    bool isStarted() override { return started_; }
    // The flag comes before the join, or the join would last for the rest of the file. It must not
    // be called from the feeder's own callback, which would wait for itself.
    void close() override {
      closed_ = true;
      if (feeder_.joinable()) feeder_.join();
    }

   private:
    FileMicrophone& m_;
    const CaptureFn fn_;
    std::thread feeder_;
    std::atomic<bool> started_{false}, closed_{false};
  };
  class Context final : public AudioContext {
   public:
    explicit Context(FileMicrophone& m) : m_(m) {}
    Result<std::vector<DeviceEntry>> list(DeviceKind kind) override {
      if (kind == DeviceKind::playback) return std::vector<DeviceEntry>{};
      return std::vector<DeviceEntry>{{"file", "File", true}};
    }
    Result<std::unique_ptr<AudioStream>> openCapture(const std::string&, int channels, CaptureFn fn) override {
      // Samples go out as they are in the file, so a stereo request is refused and not filled up.
      if (channels != 1) return Error("the file is mono");
      return std::unique_ptr<AudioStream>(std::make_unique<Stream>(m_, std::move(fn)));
    }
    Result<std::unique_ptr<AudioStream>> openPlayback(const std::string&, RenderFn) override {
      return Error("no speakers");
    }
    void close() override {}

   private:
    FileMicrophone& m_;
  };

  const std::vector<int16_t> samples_;
  std::atomic<bool> done_{false};
  std::promise<void> done_promise_;
  // Declared after done_promise_, because members are initialised in that order and this one is
  // taken from it.
  std::shared_future<void> played_ = done_promise_.get_future().share();
};

int Note(const char* in, const char* out) {
  auto samples = ReadWav(in);
  if (!samples) {
    std::fprintf(stderr, "audio_probe: %s\n", samples.error().text().c_str());
    return 1;
  }
  auto mic = std::make_shared<FileMicrophone>(std::move(*samples));
  EngineOptions options;
  VoiceAudioOptions audio;
  audio.backend = mic;
  options.audio = MakeVoiceAudio(audio);
  // A voice note needs no connection: requests are answered with an error and events are dropped.
  auto engine = NewEngine([](const std::string&, const Json&) { return Status(Error("not connected")); },
                          [](const std::string&, const Json&) {}, std::move(options));
  // Failures set rc instead of returning, so that the engine is closed on these paths too.
  int rc = 0;
  if (Status st = engine->audio().StartVoiceNote(); !st.ok()) {
    std::fprintf(stderr, "audio_probe: %s\n", st.error().text().c_str());
    rc = 1;
  } else {
    // Stopping before the whole file went in would cut the note short.
    mic->played().wait();
    Result<VoiceNote> note = engine->audio().StopVoiceNote();
    if (!note.ok()) {
      std::fprintf(stderr, "audio_probe: %s\n", note.error().text().c_str());
      rc = 1;
    } else {
      std::ofstream f(out, std::ios::binary);
      f.write(reinterpret_cast<const char*>(note->data.data()), static_cast<std::streamsize>(note->data.size()));
      // Flushed here so that a full disk is noticed; the destructor would write the rest without a
      // word.
      if (!f.flush()) {
        std::fprintf(stderr, "audio_probe: %s: cannot be written\n", out);
        rc = 1;
      } else {
        std::printf("{\"duration_ms\":%lld}\n", static_cast<long long>(note->duration_ms));
      }
    }
  }
  engine->Close();
  return rc;
}

}  // namespace

// Exit status 2 means wrong arguments, 1 that the work failed; messages go to stderr.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "note") == 0) return Note(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "denoise") == 0 &&
      (std::strcmp(argv[2], "standard") == 0 || std::strcmp(argv[2], "strong") == 0)) {
    return Denoise(argv[2], argv[3], argv[4]);
  }
  if (argc != 2 || std::strcmp(argv[1], "devices") != 0) {
    std::fprintf(stderr,
                 "usage: audio_probe devices | audio_probe denoise standard|strong in.wav out.wav | "
                 "audio_probe note in.wav out.webm\n");
    return 2;
  }
  std::shared_ptr<AudioBackend> backend = platform::NewPulseAudio();
  // No frame callback is given, as listing opens no stream.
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
  // Printed after both lists have succeeded, so a script gets the whole object on stdout or
  // nothing.
  std::printf("%s\n", out.dump().c_str());
  (*io)->close();
  return 0;
}
