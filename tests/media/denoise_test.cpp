/*
 * Runs the RNNoise denoiser over generated voice, speech and pink noise and checks which samples
 * it touches, its delay, and how far it lowers noise while keeping speech. Outside programs make
 * the speech and the noise, and sox measures the levels. A denoiser works in place and carries
 * state from call to call, so runs that are compared each need a fresh one, fed the same samples
 * in the same order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio_signals.h"
#include "media/rnnoise/denoiser.h"

namespace orvy::media {
namespace {

// The RMS level in dB of a run of samples as `sox stats` reports it.
double SoxRMS(std::span<const int16_t> s) {
  auto file = std::filesystem::temp_directory_path() / ("orvy-stats-" + std::to_string(getpid()) + ".raw");
  // The temporary stream closes at the end of this statement, so the file is complete before sox
  // reads it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
  // sox writes its statistics to stderr, hence the redirect. The label "RMS lev dB" is three
  // words, which makes the level the fourth field.
  std::string cmd = "sox -t raw -r 48000 -e signed -b 16 -c 1 '" + file.string() + "' -n stats 2>&1 | awk '/RMS lev dB/ {print $4}'";
  FILE* p = popen(cmd.c_str(), "r");
  // NaN stays if sox gives no number; comparisons with it are false, so the level checks fail
  // instead of passing by chance.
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

// Works on its own copy, in whole frames; a rest shorter than 960 samples comes back unprocessed.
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
  // Work is done in pieces of 480 samples: of 1000, two pieces are processed and the last 40 stay
  // as they were; 479 is less than one piece, so all of it stays and the probability is 0.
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
    // Both denoisers hear the same samples in the same order, one by 960 and one by 480, so even
    // an exact comparison of floats holds.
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
  // The insert below reads 144000 samples, so a shorter result from sox must stop the test here.
  ASSERT_GE(pink.size(), 48000u * 3);
  std::vector<int16_t> in = speech;
  // Rounds down to whole frames, for example 50000 to 49920, so the noise starts on a frame
  // boundary.
  in.resize(in.size() / 960 * 960);
  size_t tail = in.size();
  in.insert(in.end(), pink.begin(), pink.begin() + 48000 * 3);
  auto d = std::move(*rnnoise::Denoiser::New());
  auto out = Through(*d, in);

  // The delay: where the output lines up best with the input.
  int best = 0;
  double bestCorr = -1;
  for (int lag = 0; lag <= 1440; lag += 1) {
    // The compared stretch is 1440 samples short of the speech, so even at the largest lag the
    // output window ends at tail and takes in no noise.
    double c = testing::Correlation(std::span(in).first(tail - 1440),
                                    std::span(out).subspan(static_cast<size_t>(lag), tail - 1440));
    if (c > bestCorr) {
      bestCorr = c;
      best = lag;
    }
  }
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

}  // namespace
}  // namespace orvy::media
