#include "media/audio/echo_cancel.h"

#include <gtest/gtest.h>
#include <speex/speex_echo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio_signals.h"

namespace orvy::media {
namespace {

using testing::At;

TEST(SpeexEcho, CancelNeedsWholeFrames) {
  auto ec = speexdsp::EchoCanceller::New(960, 10080, 48000);
  ASSERT_TRUE(ec.ok());
  std::vector<int16_t> whole(960), part(959);
  EXPECT_TRUE((*ec)->Cancel(whole, whole, whole).ok());
  for (auto [mic, far, out] : {std::tuple{&part, &whole, &whole}, {&whole, &part, &whole}, {&whole, &whole, &part}}) {
    auto got = (*ec)->Cancel(*mic, *far, *out);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "speexdsp: Cancel needs whole frames");
  }
  (*ec)->Close();
  (*ec)->Close();
  EXPECT_FALSE((*ec)->Cancel(whole, whole, whole).ok());
}

TEST(SpeexEcho, TheNotchIsSwitchedOffOnlyWhereTheLayoutIsKnown) {
  // Debian's build: the fields sit where they were measured, and the radius becomes 1.
  SpeexEchoState* st = speex_echo_state_init(960, 10080);
  int rate = 48000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  EXPECT_TRUE(speexdsp::PlainEcho(st));
  float radius = 0;
  std::memcpy(&radius, reinterpret_cast<unsigned char*>(st) + 292, sizeof radius);
  EXPECT_EQ(radius, 1.0f);
  speex_echo_state_destroy(st);

  // A build whose fields moved by one word: nothing is written.
  std::vector<unsigned char> shifted(512, 0);
  auto put = [&](size_t at, auto v) { std::memcpy(shifted.data() + at + 4, &v, sizeof v); };
  put(0, int32_t{960});
  put(4, int32_t{1920});
  put(8, int32_t{11});
  put(36, int32_t{48000});
  put(288, 0.9f);
  put(292, 0.992f);
  std::vector<unsigned char> before = shifted;
  EXPECT_FALSE(speexdsp::PlainEcho(shifted.data()));
  EXPECT_EQ(shifted, before);
}

// A played run through an echo path made by sox, trimmed to the input's length.
std::vector<int16_t> Sox(const std::vector<int16_t>& in, const std::string& effects) {
  auto dir = std::filesystem::temp_directory_path() / ("orvy-echo-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto a = dir / "in.raw", b = dir / "out.raw";
  testing::WriteRaw(a, in);
  std::string raw = " -t raw -r 48000 -e signed -b 16 -c 1 ";
  std::string cmd = "sox" + raw + "'" + a.string() + "'" + raw + "'" + b.string() + "' " + effects;
  std::vector<int16_t> out;
  if (std::system(cmd.c_str()) == 0) {
    out = testing::ReadRaw(b);
    out.resize(in.size(), 0);
  }
  std::filesystem::remove_all(dir);
  return out;
}

// The lag of each b behind a by the peak of their cross-correlation, computed by scipy (lags
// from 0 to 600 ms, the part of the search the canceller's finder covers); -1 for each when
// it fails. One interpreter for all: its start and scipy's import cost as much as a search.
std::vector<int> OracleLags(const std::vector<int16_t>& a, const std::vector<std::vector<int16_t>>& bs) {
  auto dir = std::filesystem::temp_directory_path() / ("orvy-lag-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  testing::WriteRaw(dir / "a", a);
  std::string names;
  for (size_t i = 0; i < bs.size(); ++i) {
    testing::WriteRaw(dir / ("b" + std::to_string(i)), bs[i]);
    names += "'" + (dir / ("b" + std::to_string(i))).string() + "',";
  }
  std::string cmd = "/usr/bin/python3 -c \"import numpy as n,scipy.signal as s;a=n.fromfile('" + (dir / "a").string() +
                    "','<i2').astype(float)\nfor f in [" + names +
                    "]:\n b=n.fromfile(f,'<i2').astype(float);c=s.correlate(b,a,mode='full',method='fft');"
                    "l=s.correlation_lags(len(b),len(a),mode='full');k=(l>=0)&(l<28800);"
                    "print(int(l[k][n.argmax(n.abs(c[k]))]))\"";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<int> lags(bs.size(), -1);
  if (p != nullptr) {
    for (int& lag : lags) {
      if (fscanf(p, "%d", &lag) != 1) lag = -1;
    }
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return lags;
}

double Energy(std::span<const int16_t> s) {
  double e = 0;
  for (int16_t v : s) e += static_cast<double>(v) * v;
  return e;
}

// The speakers play; the microphone hears only their echo (far-end single talk). Playback
// frame j is written as it starts to sound at 20 j ms; capture frame j arrives at its end.
struct Talk {
  std::vector<int16_t> played, mic, out, filtered;
  int delay = -1;
  std::vector<double> gains;
  std::vector<EchoLevels> levels;
};

Talk FarEndTalk(const std::vector<int16_t>& played, const std::vector<int16_t>& mic) {
  auto ref = std::make_shared<EchoRef>();
  EchoCanceller ec(ref);
  Talk t{played, mic, mic, mic, -1, {}, {}};
  size_t frames = played.size() / kEchoFrame;
  for (size_t j = 0; j < frames; ++j) {
    ref->played(std::span(played).subspan(j * kEchoFrame, kEchoFrame), kEchoFrame, At(0.02 * double(j)));
    auto frame = std::span(t.out).subspan(j * kEchoFrame, kEchoFrame);
    t.levels.push_back(ec.process(frame, At(0.02 * double(j + 1))));
    std::copy(ec.filtered().begin(), ec.filtered().end(), t.filtered.begin() + std::ptrdiff_t(j * kEchoFrame));
    t.gains.push_back(ec.gain());
  }
  t.delay = ec.delay();
  return t;
}

std::vector<int16_t> Sentences() {
  std::vector<int16_t> all;
  for (const char* s : {"The quick brown fox jumps over the lazy dog near the river bank.",
                        "Every morning she walks to the station and buys a paper.",
                        "Seven silver ships sailed slowly across the quiet harbour tonight.",
                        "Please remember to bring the blue folder to the meeting on Monday."}) {
    auto one = testing::Speech(s);
    all.insert(all.end(), one.begin(), one.end());
    all.insert(all.end(), 4800, 0);
  }
  all.resize(all.size() / kEchoFrame * kEchoFrame);
  return all;
}

TEST(EchoCanceller, NothingPlayedLeavesTheFrameAndKnowsNoEcho) {
  auto ref = std::make_shared<EchoRef>();
  EchoCanceller ec(ref);
  auto voice = testing::Voiced(0, 960 * 100);
  for (int j = 0; j < 100; ++j) {
    std::vector<int16_t> frame(voice.begin() + j * 960, voice.begin() + (j + 1) * 960);
    EchoLevels got = ec.process(frame, At(0.02 * j));
    ASSERT_TRUE(std::equal(frame.begin(), frame.end(), voice.begin() + j * 960)) << j;
    ASSERT_EQ(got.echo, -96);
    ASSERT_EQ(got.residual, -96);
  }
  EXPECT_EQ(ec.delay(), -1);
  std::vector<int16_t> odd(500, 3);
  EXPECT_EQ(ec.process(odd, At(3)).echo, -96);
  EXPECT_EQ(odd, std::vector<int16_t>(500, 3));
}

TEST(EchoCanceller, FarEndSingleTalkOnSoxEchoPaths) {
  auto speech = Sentences();
  if (speech.size() < 48000 * 8) GTEST_SKIP() << "espeak-ng and sox are needed";
  // Loop the sentences to 24 s so the filter has time to converge before the measurement.
  std::vector<int16_t> played;
  while (played.size() < 48000 * 24) played.insert(played.end(), speech.begin(), speech.end());
  played.resize(48000 * 24);
  struct Case {
    const char* path;
  };
  const Case cases[] = {
      {"vol 0.5 delay 0.08"},
      {"vol 0.6 delay 0.05 echos 0.8 0.7 7 0.4 19 0.2"},
      {"vol 0.4 delay 0.2 echos 0.8 0.8 3 0.5 40 0.3"},
  };
  std::vector<std::vector<int16_t>> mics;
  for (const Case& c : cases) {
    mics.push_back(Sox(played, c.path));
    ASSERT_EQ(mics.back().size(), played.size()) << c.path;
  }
  const std::vector<int> oracles = OracleLags(played, mics);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::vector<int16_t>& mic = mics[i];
    const int oracle = oracles[i];
    Talk t = FarEndTalk(played, mic);
    // The aligned played span ends 64 samples before what sounds; its samples sit 63 ahead.
    EXPECT_NEAR(t.delay + 63, oracle, 12) << c.path;
    size_t from = 48000 * 12;  // the last half
    auto tail = [from](const std::vector<int16_t>& v) { return std::span(v).subspan(from); };
    double filterERLE = 10 * std::log10(Energy(tail(mic)) / std::max(Energy(tail(t.filtered)), 1.0));
    double outERLE = 10 * std::log10(Energy(tail(mic)) / std::max(Energy(tail(t.out)), 1.0));
    EXPECT_GE(filterERLE, 18) << c.path;
    EXPECT_GE(outERLE, 25) << c.path;
    for (size_t j = 1; j < t.gains.size(); ++j) {
      ASSERT_GE(t.gains[j], 0.1 - 1e-12) << j;
      ASSERT_GE(t.gains[j], t.gains[j - 1] * std::pow(10.0, -0.15) - 1e-12) << j;
    }
    std::cout << c.path << ": delay " << t.delay << " (oracle " << oracle << "), ERLE filter " << filterERLE
              << " dB, output " << outERLE << " dB\n";
  }
}

// 24 s of the sentences looped: time for the filter to converge before what is measured.
std::vector<int16_t> Looped(const std::vector<int16_t>& speech) {
  std::vector<int16_t> played;
  while (played.size() < 48000 * 24) played.insert(played.end(), speech.begin(), speech.end());
  played.resize(48000 * 24);
  return played;
}

TEST(EchoCanceller, DoubleTalkKeepsTheNearEndsVoice) {
  auto speech = Sentences();
  if (speech.size() < 48000 * 8) GTEST_SKIP() << "espeak-ng and sox are needed";
  std::vector<int16_t> played = Looped(speech);
  std::vector<int16_t> echo = Sox(played, "vol 0.5 delay 0.08");
  ASSERT_EQ(echo.size(), played.size());
  // From 16 s on the near end speaks over the far end, as loud as the echo.
  constexpr size_t kFrom = 48000 * 16;
  std::vector<int16_t> near(played.size(), 0);
  auto voice = testing::Speech("Could you say that again, I could not hear the last part of it at all.");
  ASSERT_GT(voice.size(), 48000u * 2);
  for (size_t i = kFrom; i < near.size(); ++i) near[i] = static_cast<int16_t>(voice[(i - kFrom) % voice.size()] / 2);
  std::vector<int16_t> mic(played.size());
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(std::clamp(echo[i] + near[i], -32768, 32767));
  Talk t = FarEndTalk(played, mic);
  auto tail = [](const std::vector<int16_t>& v) { return std::span(v).subspan(kFrom); };
  // The near end comes through at nearly its own level, and what is left of the echo is
  // far below it.
  std::vector<int16_t> left(mic.size());
  for (size_t i = 0; i < mic.size(); ++i) left[i] = static_cast<int16_t>(std::clamp(t.out[i] - near[i], -32768, 32767));
  double kept = 10 * std::log10(Energy(tail(t.out)) / Energy(tail(near)));
  double echoLeft = 10 * std::log10(Energy(tail(near)) / std::max(Energy(tail(left)), 1.0));
  std::cout << "near end kept at " << kept << " dB, " << echoLeft << " dB above what else is left\n";
  EXPECT_GT(kept, -3);
  EXPECT_LT(kept, 1);
  EXPECT_GT(testing::Correlation(tail(t.out), tail(near)), 0.9);
  EXPECT_GT(echoLeft, 10);
}

TEST(EchoCanceller, AFilterOutputLouderThanTheMicrophoneIsBypassed) {
  auto speech = Sentences();
  if (speech.size() < 48000 * 8) GTEST_SKIP() << "espeak-ng and sox are needed";
  std::vector<int16_t> played = Looped(speech);
  std::vector<int16_t> mic = Sox(played, "vol 0.5 delay 0.08");
  ASSERT_EQ(mic.size(), played.size());
  // At 12 s the path turns its sign (the delay stays): the converged filter now adds its
  // estimate to the echo instead of taking it away, until it has learnt the new path.
  constexpr size_t kFlip = 48000 * 12;
  for (size_t i = kFlip; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(std::clamp(-mic[i], -32768, 32767));
  Talk t = FarEndTalk(played, mic);
  int bypassed = 0;
  for (size_t j = kFlip / kEchoFrame; j < mic.size() / kEchoFrame; ++j) {
    auto m = std::span(mic).subspan(j * kEchoFrame, kEchoFrame);
    auto f = std::span(t.filtered).subspan(j * kEchoFrame, kEchoFrame);
    auto o = std::span(t.out).subspan(j * kEchoFrame, kEchoFrame);
    ASSERT_LE(Energy(f), 1.26 * Energy(m) + 1) << "frame " << j;
    ASSERT_LE(Energy(o), 1.26 * Energy(m) + 1) << "frame " << j;
    if (Energy(m) > 0 && std::equal(f.begin(), f.end(), m.begin())) ++bypassed;
  }
  std::cout << bypassed << " frames bypassed after the flip\n";
  EXPECT_GT(bypassed, 5);
}

TEST(EchoCanceller, ARestartOfTheDevicesStartsItOver) {
  auto ref = std::make_shared<EchoRef>();
  EchoCanceller ec(ref);
  std::vector<int16_t> frame(960, 0);
  ec.process(frame, At(0));
  EXPECT_EQ(ec.resets(), 1);
  ref->restart();
  ec.process(frame, At(0.02));
  ec.process(frame, At(0.04));
  EXPECT_EQ(ec.resets(), 2);
}

}  // namespace
}  // namespace orvy::media
