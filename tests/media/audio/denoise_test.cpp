#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio_signals.h"
#include "media/audio/deepfilter/denoiser.h"
#include "media/audio/rnnoise/denoiser.h"

namespace orvy::media {
namespace {

// The RMS level in dB of a run of samples as `sox stats` reports it.
double SoxRMS(std::span<const int16_t> s) {
  auto file = std::filesystem::temp_directory_path() / ("orvy-stats-" + std::to_string(getpid()) + ".raw");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
  std::string cmd = "sox -t raw -r 48000 -e signed -b 16 -c 1 '" + file.string() + "' -n stats 2>&1 | awk '/RMS lev dB/ {print $4}'";
  FILE* p = popen(cmd.c_str(), "r");
  double db = NAN;
  if (p != nullptr) {
    if (fscanf(p, "%lf", &db) != 1) db = NAN;
    pclose(p);
  }
  std::filesystem::remove(file);
  return db;
}

// Pink noise by sox, `seconds` long at about -30 dBFS, the same every run.
std::vector<int16_t> Pink(double seconds) {
  std::string cmd = "sox -R -n -t raw -r 48000 -e signed -b 16 -c 1 - synth " + std::to_string(seconds) +
                    " pinknoise vol 0.1";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<int16_t> out;
  int16_t buf[4096];
  size_t got = 0;
  while (p != nullptr && (got = fread(buf, 2, 4096, p)) > 0) out.insert(out.end(), buf, buf + got);
  if (p != nullptr) pclose(p);
  return out;
}

std::vector<int16_t> Through(rnnoise::Denoiser& d, std::vector<int16_t> s) {
  for (size_t at = 0; at + 960 <= s.size(); at += 960) d.Process(std::span(s).subspan(at, 960));
  return s;
}

TEST(StandardDenoiser, PiecesOfAFrame) {
  auto made = rnnoise::Denoiser::New();
  ASSERT_TRUE(made.ok());
  rnnoise::Denoiser& d = **made;
  struct Case {
    size_t length;
    size_t unchangedFrom;
  };
  const Case cases[] = {{960, 960}, {1000, 960}, {479, 0}, {0, 0}};
  auto voice = testing::Voiced(0, 1000);
  for (const Case& c : cases) {
    std::vector<int16_t> frame(voice.begin(), voice.begin() + std::ptrdiff_t(c.length));
    float p = d.Process(frame);
    EXPECT_TRUE(std::equal(frame.begin() + std::ptrdiff_t(c.unchangedFrom), frame.end(),
                           voice.begin() + std::ptrdiff_t(c.unchangedFrom)))
        << c.length;
    if (c.length < 480) {
      EXPECT_EQ(p, 0) << c.length;
    }
  }
  // Two pieces: the answer is the larger of their probabilities, as one piece each shows.
  auto fresh = [] { return std::move(*rnnoise::Denoiser::New()); };
  auto speech = testing::Speech("hello there, how are you");
  if (speech.size() < 48000) GTEST_SKIP() << "espeak-ng and sox are needed";
  auto a = fresh(), b = fresh();
  for (size_t at = 0; at + 960 <= 48000; at += 960) {
    std::vector<int16_t> whole(speech.begin() + std::ptrdiff_t(at), speech.begin() + std::ptrdiff_t(at + 960));
    std::vector<int16_t> first(whole.begin(), whole.begin() + 480), second(whole.begin() + 480, whole.end());
    float both = a->Process(whole);
    float p1 = b->Process(first);
    float p2 = b->Process(second);
    ASSERT_EQ(both, std::max(p1, p2)) << at;
  }
}

TEST(StandardDenoiser, ANoiseTailGoesAndSpeechStaysWithItsDelay) {
  auto speech = testing::Speech("Seven silver ships sailed slowly across the quiet harbour tonight.");
  if (speech.size() < 48000) GTEST_SKIP() << "espeak-ng and sox are needed";
  auto pink = Pink(3);
  ASSERT_GE(pink.size(), 48000u * 3);
  std::vector<int16_t> in = speech;
  in.resize(in.size() / 960 * 960);
  size_t tail = in.size();
  in.insert(in.end(), pink.begin(), pink.begin() + 48000 * 3);
  auto d = std::move(*rnnoise::Denoiser::New());
  auto out = Through(*d, in);

  // The delay: where the output lines up best with the input.
  int best = testing::BestLag(in, out, tail - 1440, 1440);
  EXPECT_EQ(best, rnnoise::Denoiser::kDelay);

  double speechIn = SoxRMS(std::span(in).first(tail));
  double speechOut = SoxRMS(std::span(out).first(tail));
  EXPECT_NEAR(speechOut, speechIn, 1.0);
  // The last two seconds of noise, after the model has heard one.
  double noiseIn = SoxRMS(std::span(in).subspan(tail + 48000));
  double noiseOut = SoxRMS(std::span(out).subspan(tail + 48000));
  EXPECT_LE(noiseOut, noiseIn - 25);
  std::cout << "speech " << speechIn << " -> " << speechOut << " dB, noise " << noiseIn << " -> " << noiseOut
            << " dB, delay " << best << "\n";
}

// A gzip'd tar holding model.ini with `ini`, or the raw bytes when ini starts with '!'.
std::vector<uint8_t> Archive(const std::string& ini) {
  if (ini.starts_with("!")) return std::vector<uint8_t>(ini.begin() + 1, ini.end());
  auto dir = std::filesystem::temp_directory_path() / ("orvy-archive-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "model.ini") << ini;
  std::string cmd = "tar czf '" + (dir / "a.tar.gz").string() + "' -C '" + dir.string() + "' model.ini";
  std::vector<uint8_t> out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(dir / "a.tar.gz", std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::remove_all(dir);
  return out;
}

struct Folder {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("orvy-models-" + std::to_string(getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() { std::filesystem::remove_all(path); }
  bool empty() const { return std::filesystem::is_empty(path); }
};

TEST(StrongDenoiser, ABadArchiveOrFolderFailsNewAndLeavesNoFile) {
  Folder folder;
  struct Case {
    std::string ini;
    std::string error;
  };
  const Case cases[] = {
      {"!not an archive at all", "deepfilter: the model archive could not be read"},
      {"engine=another\nrate=48000\nhop=480\n", "deepfilter: the model archive could not be read"},
      {"engine=webrtc-ns\nrate=16000\nhop=480\n", "deepfilter: the model archive could not be read"},
      {"engine=webrtc-ns\nrate=48000\nhop=240\n", "deepfilter: the model takes frames of 240 samples, not 480"},
  };
  for (const Case& c : cases) {
    auto bytes = Archive(c.ini);
    auto got = deepfilter::Denoiser::New({bytes, folder.path});
    ASSERT_FALSE(got.ok()) << c.ini;
    EXPECT_EQ(got.error().text(), c.error) << c.ini;
    EXPECT_TRUE(folder.empty()) << c.ini;
  }
  auto nowhere = deepfilter::Denoiser::New({deepfilter::EmbeddedModel(), "/proc"});
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(nowhere.error().text().starts_with("deepfilter: the model's folder: ")) << nowhere.error().text();

  auto good = deepfilter::Denoiser::New({deepfilter::EmbeddedModel(), folder.path});
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ((*good)->frameLength(), 480);
  EXPECT_TRUE(folder.empty());
}

TEST(StrongDenoiser, PiecesOfAFrame) {
  auto d = deepfilter::Denoiser::New();
  ASSERT_TRUE(d.ok()) << d.error().text();
  auto voice = testing::Voiced(0, 1000);
  std::vector<int16_t> frame = voice;
  EXPECT_GT((*d)->Process(frame), -100);
  EXPECT_TRUE(std::equal(frame.begin() + 960, frame.end(), voice.begin() + 960));
  std::vector<int16_t> piece(voice.begin(), voice.begin() + 479);
  EXPECT_EQ((*d)->Process(piece), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), voice.begin()));
}

TEST(StrongDenoiser, ANoiseTailGoesAndSpeechStaysWithItsDelay) {
  auto speech = testing::Speech("Seven silver ships sailed slowly across the quiet harbour tonight.");
  if (speech.size() < 48000) GTEST_SKIP() << "espeak-ng and sox are needed";
  auto pink = Pink(3);
  std::vector<int16_t> in = speech;
  in.resize(in.size() / 960 * 960);
  size_t tail = in.size();
  in.insert(in.end(), pink.begin(), pink.begin() + 48000 * 3);
  auto d = deepfilter::Denoiser::New();
  ASSERT_TRUE(d.ok());
  std::vector<int16_t> out = in;
  for (size_t at = 0; at + 960 <= out.size(); at += 960) (*d)->Process(std::span(out).subspan(at, 960));
  int best = testing::BestLag(in, out, tail - 2400, 2400);
  EXPECT_EQ(best, deepfilter::Denoiser::kDelay);
  double speechIn = SoxRMS(std::span(in).first(tail));
  double speechOut = SoxRMS(std::span(out).first(tail));
  double noiseIn = SoxRMS(std::span(in).subspan(tail + 48000));
  double noiseOut = SoxRMS(std::span(out).subspan(tail + 48000));
  std::cout << "speech " << speechIn << " -> " << speechOut << " dB, noise " << noiseIn << " -> " << noiseOut
            << " dB, delay " << best << "\n";
  EXPECT_NEAR(speechOut, speechIn, 1.0);
  // The stand-in's spectral suppressor takes a steady pink noise down by far less than a
  // neural model would; this holds it to what it does.
  EXPECT_LE(noiseOut, noiseIn - 4);
}

}  // namespace
}  // namespace orvy::media
