#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio_signals.h"
#include "media/audio/deepfilter/denoiser.h"
#include "media/audio/deepfilter/engine.h"
#include "media/audio/rnnoise/denoiser.h"
#include "media/audio/rnnoise/host.h"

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

// A noise of sox's ("pink", "white", "brown"), `seconds` long at a tenth of full scale, the
// same every run.
std::vector<int16_t> Noise(const std::string& kind, double seconds) {
  std::string cmd = "sox -R -n -t raw -r 48000 -e signed -b 16 -c 1 - synth " + std::to_string(seconds) + " " +
                    kind + "noise vol 0.1";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<int16_t> out;
  int16_t buf[4096];
  size_t got = 0;
  while (p != nullptr && (got = fread(buf, 2, 4096, p)) > 0) out.insert(out.end(), buf, buf + got);
  if (p != nullptr) pclose(p);
  return out;
}

std::vector<int16_t> Pink(double seconds) { return Noise("pink", seconds); }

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

// The model's recurrent layers, computed natively, give every bit the translated module
// gives: a denoiser of each kind takes the same pieces in step — voice, silence, pink
// noise, voice in noise, and a tone loud enough to clip — and every output sample and
// voice probability is compared as bits.
TEST(StandardDenoiser, NativeLayersGiveTheTranslatedModulesBits) {
  std::vector<int16_t> signal = testing::Voiced(0, 96000);
  signal.resize(signal.size() + 48000, 0);
  std::vector<int16_t> noise = Pink(4);
  ASSERT_GE(noise.size(), size_t{192000}) << "sox is needed";
  signal.insert(signal.end(), noise.begin(), noise.begin() + 96000);
  std::vector<int16_t> voice = testing::Voiced(0, 96000);
  for (size_t i = 0; i < voice.size(); ++i) {
    signal.push_back(static_cast<int16_t>(std::clamp(voice[i] / 2 + noise[96000 + i], -32768, 32767)));
  }
  for (size_t i = 0; i < 48000; ++i) signal.push_back(i % 96 < 48 ? 32767 : -32768);

  orvy_rnnoise* native = orvy_rnnoise_new();
  orvy_rnnoise* translated = orvy_rnnoise_new_translated();
  ASSERT_NE(native, nullptr);
  ASSERT_NE(translated, nullptr);
  float in[480], outNative[480], outTranslated[480];
  size_t voiced = 0;
  for (size_t at = 0; at + 480 <= signal.size(); at += 480) {
    for (size_t i = 0; i < 480; ++i) in[i] = signal[at + i];
    float p = orvy_rnnoise_process(native, outNative, in);
    float q = orvy_rnnoise_process(translated, outTranslated, in);
    ASSERT_EQ(std::memcmp(&p, &q, sizeof p), 0) << "probability at sample " << at << ": " << p << " " << q;
    ASSERT_EQ(std::memcmp(outNative, outTranslated, sizeof outNative), 0) << "output at sample " << at;
    if (p > 0.5f) ++voiced;
  }
  // The voice reached the layers' upper range as well as silence their lower.
  EXPECT_GT(voiced, size_t{50});
  orvy_rnnoise_free(native);
  orvy_rnnoise_free(translated);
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
      {"engine=rnnoise-wiener\nrate=16000\nhop=480\n", "deepfilter: the model archive could not be read"},
      {"engine=rnnoise-wiener\nrate=48000\nhop=240\n", "deepfilter: the model takes frames of 240 samples, not 480"},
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
  EXPECT_LE(noiseOut, noiseIn - 40);
}

// A user who picks "strong" gets at least what "standard" takes off a steady noise.
TEST(StrongDenoiser, TakesOffSteadyNoiseAtLeastAsMuchAsTheStandardOne) {
  for (const char* kind : {"pink", "white", "brown"}) {
    SCOPED_TRACE(kind);
    auto noise = Noise(kind, 4);
    ASSERT_GE(noise.size(), 48000u * 4) << "sox is needed";
    auto standard = Through(**rnnoise::Denoiser::New(), noise);
    auto strong = noise;
    auto d = deepfilter::Denoiser::New();
    ASSERT_TRUE(d.ok()) << d.error().text();
    for (size_t at = 0; at + 960 <= strong.size(); at += 960) (*d)->Process(std::span(strong).subspan(at, 960));
    // The last two seconds, after both have heard the noise for a while.
    auto last = [](const std::vector<int16_t>& s) { return SoxRMS(std::span(s).subspan(48000 * 2)); };
    const double in = last(noise), byStandard = last(standard), byStrong = last(strong);
    std::cout << kind << ": " << in << " dB; standard " << byStandard << " dB, strong " << byStrong << " dB\n";
    EXPECT_LE(byStrong, byStandard);
    EXPECT_LE(byStrong, in - 40);
  }
}

// Speech in a noisy room: espeak-ng's voice with one of sox's noises at a signal-to-noise
// ratio over the speech, the noise alone for 1.5 s before it (the denoisers hear the room
// first) and after it (a pause).
struct NoisySpeech {
  std::vector<int16_t> clean, noisy;
  size_t from = 0, to = 0;            // the speech: its first and last loud 10 ms
  size_t pauseFrom = 0, pauseTo = 0;  // the last second of the pause after it
};

NoisySpeech MixAt(const std::vector<int16_t>& speech, const std::vector<int16_t>& noise, double snrDB) {
  NoisySpeech m;
  const size_t lead = 72000;
  m.clean.assign(lead, 0);
  m.clean.insert(m.clean.end(), speech.begin(), speech.end());
  m.clean.resize(m.clean.size() + lead, 0);
  m.clean.resize(std::min(m.clean.size(), noise.size()) / 960 * 960);
  bool found = false;
  for (size_t at = 0; at + 480 <= m.clean.size(); at += 480) {
    double e = 0;
    for (size_t i = at; i < at + 480; ++i) e += double(m.clean[i]) * m.clean[i];
    if (e / 480 < 100.0 * 100.0) continue;  // quieter than -50 dBFS
    if (!found) m.from = at;
    found = true;
    m.to = at + 480;
  }
  double speechE = 0, noiseE = 0;
  for (size_t i = m.from; i < m.to; ++i) {
    speechE += double(m.clean[i]) * m.clean[i];
    noiseE += double(noise[i]) * noise[i];
  }
  const double k = std::sqrt(speechE / noiseE / std::pow(10.0, snrDB / 10));
  m.noisy.resize(m.clean.size());
  for (size_t i = 0; i < m.clean.size(); ++i) m.noisy[i] = Clamp16(m.clean[i] + k * noise[i]);
  m.pauseTo = m.clean.size() - 2400;  // room for the strong model's delay
  m.pauseFrom = m.pauseTo - 48000;
  return m;
}

// How much of the speech `out` keeps against everything else in it over the speech, in
// dB: out is lined up with the clean speech by `delay` samples and the speech taken at the
// gain that fits it best, so that a denoiser that only turns the voice down loses nothing.
double SpeechRatio(const NoisySpeech& m, const std::vector<int16_t>& out, size_t delay) {
  double ss = 0, ys = 0;
  for (size_t i = m.from; i < m.to; ++i) {
    ss += double(m.clean[i]) * m.clean[i];
    ys += double(out[i + delay]) * m.clean[i];
  }
  const double g = ys / ss;
  double rest = 0;
  for (size_t i = m.from; i < m.to; ++i) {
    const double r = out[i + delay] - g * m.clean[i];
    rest += r * r;
  }
  return 10 * std::log10(g * g * ss / std::max(rest, 1e-9));
}

// The pause's level in dBFS, lined up by `delay`.
double PauseDB(const NoisySpeech& m, const std::vector<int16_t>& out, size_t delay) {
  double e = 0;
  for (size_t i = m.pauseFrom; i < m.pauseTo; ++i) e += double(out[i + delay]) * out[i + delay];
  return 10 * std::log10(std::max(e / double(m.pauseTo - m.pauseFrom), 1e-9) / (32768.0 * 32768.0));
}

// On noisy speech "strong" keeps at least the voice "standard" keeps, and at least what
// came in, at each noise and level, while it takes at least as much off the pauses.
TEST(StrongDenoiser, KeepsAtLeastTheVoiceTheStandardOneKeepsInNoise) {
  auto speech = testing::Speech("Seven silver ships sailed slowly across the quiet harbour tonight.");
  if (speech.size() < 96000) GTEST_SKIP() << "espeak-ng and sox are needed";
  for (const char* kind : {"pink", "white", "brown"}) {
    auto noise = Noise(kind, 10);
    ASSERT_GE(noise.size(), speech.size() + 144000) << "sox is needed";
    for (double snr : {15.0, 10.0, 5.0}) {
      SCOPED_TRACE(std::string(kind) + " at " + std::to_string(int(snr)) + " dB");
      const NoisySpeech m = MixAt(speech, noise, snr);
      const auto standard = Through(**rnnoise::Denoiser::New(), m.noisy);
      auto strong = m.noisy;
      auto d = deepfilter::Denoiser::New();
      ASSERT_TRUE(d.ok()) << d.error().text();
      for (size_t at = 0; at + 960 <= strong.size(); at += 960) (*d)->Process(std::span(strong).subspan(at, 960));
      constexpr size_t kStandard = rnnoise::Denoiser::kDelay, kStrong = deepfilter::Denoiser::kDelay;
      const double in = SpeechRatio(m, m.noisy, 0), byStandard = SpeechRatio(m, standard, kStandard),
                   byStrong = SpeechRatio(m, strong, kStrong);
      const double pauseIn = PauseDB(m, m.noisy, 0), pauseStandard = PauseDB(m, standard, kStandard),
                   pauseStrong = PauseDB(m, strong, kStrong);
      std::printf("%-5s %4.0f dB in: speech %5.1f, standard %5.1f, strong %5.1f dB; pause %6.1f, standard %6.1f, "
                  "strong %6.1f dBFS\n",
                  kind, snr, in, byStandard, byStrong, pauseIn, pauseStandard, pauseStrong);
      EXPECT_GE(byStrong, byStandard);
      EXPECT_GE(byStrong, in);
      EXPECT_LE(pauseStrong, pauseStandard);
    }
  }
}

// The engine's thresholds: below the lowest local SNR a frame is held down by the
// attenuation limit, above the highest it passes as it came (delayed like the rest).
TEST(StrongDenoiser, TheSNRThresholdsAct) {
  Folder folder;
  const auto archive = folder.path / "model.tar.gz";
  auto bytes = deepfilter::EmbeddedModel();
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // What a run of samples comes out as with thresholds (low, high) and a 60 dB limit.
  auto run = [&](const std::vector<int16_t>& in, float low, float high) {
    orvy_df_state* st = orvy_df_create(archive.c_str(), 60);
    EXPECT_NE(st, nullptr);
    std::vector<int16_t> out;
    if (st == nullptr) return out;
    orvy_df_set_thresholds(st, low, high, high);
    float piece[480], done[480];
    for (size_t at = 0; at + 480 <= in.size(); at += 480) {
      for (size_t i = 0; i < 480; ++i) piece[i] = in[at + i] / 32768.0f;
      orvy_df_process_frame(st, piece, done);
      for (float v : done) out.push_back(static_cast<int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
    }
    orvy_df_free(st);
    return out;
  };
  auto white = Noise("white", 3);
  ASSERT_GE(white.size(), 48000u * 3) << "sox is needed";
  const auto held = run(white, -15, 35), open = run(white, -1000, 1000);
  const double heldDB = SoxRMS(std::span(held).subspan(48000)), openDB = SoxRMS(std::span(open).subspan(48000));
  std::cout << "white noise: " << openDB << " dB denoised, " << heldDB << " dB held down\n";
  EXPECT_LE(heldDB, openDB - 30);

  // Speech in a quiet room is clean in its loud parts: those pieces pass bit for bit, 1440
  // samples late, only while the upper threshold acts.
  auto speech = testing::Speech("Seven silver ships sailed slowly across the quiet harbour tonight.");
  if (speech.size() < 48000) GTEST_SKIP() << "espeak-ng and sox are needed";
  speech.insert(speech.begin(), 1440, 0);
  auto asCame = [&](const std::vector<int16_t>& out) {
    int pieces = 0;
    for (size_t at = 1440; at + 480 <= out.size(); at += 480) {
      const bool loud = std::any_of(out.begin() + long(at), out.begin() + long(at + 480), [](int16_t v) { return v > 1000; });
      pieces += loud && std::equal(out.begin() + long(at), out.begin() + long(at + 480), speech.begin() + long(at - 1440));
    }
    return pieces;
  };
  const int passed = asCame(run(speech, -15, 35)), denoised = asCame(run(speech, -1000, 1000));
  std::cout << "speech: " << passed << " loud pieces passed as they came\n";
  EXPECT_GT(passed, 0);
  EXPECT_EQ(denoised, 0);
}

}  // namespace
}  // namespace orvy::media
