#include "media/audio/echo_align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "media/audio/delay_finder.h"
#include "media/audio/fft.h"
#include "media/audio/stream_clock.h"
#include "audio_signals.h"

namespace orvy::media {
namespace {

using testing::At;

TEST(SincTable, RowsSumToOneAndRowZeroIsTheSampleItself) {
  const SincRows& t = SincTable();
  for (size_t p = 0; p < t.size(); ++p) {
    double sum = 0;
    for (double tap : t[p]) sum += tap;
    EXPECT_NEAR(sum, 1.0, 1e-12) << p;
  }
  for (size_t j = 0; j < 16; ++j) EXPECT_NEAR(t[0][j], j == 7 ? 1.0 : 0.0, 1e-15) << j;
}

// The playback device writes 960 samples every 20 ms of its own clock, which runs `ppm`
// slower than the capture clock; the capture side lines up every 20 ms of its clock.
struct AlignRig {
  std::shared_ptr<EchoRef> ref = std::make_shared<EchoRef>();
  EchoAlign align{ref};
  double ppm = 0;
  int64_t offset = 0;  // samples the playback stream skipped at once
  int64_t writes = 0;
  std::array<int16_t, kEchoFrame> played{};

  // Writes what the speakers played up to `now`; the samples count their own position.
  void playUntil(double now) {
    while (writes * 0.02 * (1 + ppm * 1e-6) <= now) {
      std::vector<int16_t> chunk(kEchoFrame);
      for (int i = 0; i < kEchoFrame; ++i) chunk[static_cast<size_t>(i)] = static_cast<int16_t>((writes * kEchoFrame + i) % 20000);
      ref->played(chunk, kEchoFrame, At(writes * 0.02 * (1 + ppm * 1e-6)));
      ++writes;
    }
  }
};

TEST(EchoAlign, FollowsDriftBySlewingAndJumpsOnlyWhenItFallsBehind) {
  struct Case {
    double ppm;
    int minJumps, maxJumps;  // span jumps after the first second
    double maxSlew;
  };
  const Case cases[] = {
      {100, 0, 0, 0.25},    // 0.1 sample per frame: slewing keeps up
      {-100, 0, 0, 0.25},
      {1000, 10, 30, 0.25},  // about one sample per frame: a jump each ~130 frames
  };
  for (const Case& c : cases) {
    AlignRig rig;
    rig.ppm = c.ppm;
    double prevEnd = 0;
    int jumps = 0;
    double slewSeen = 0;
    for (int f = 1; f <= 3000; ++f) {  // 60 s
      double now = f * 0.02;
      rig.playUntil(now);
      EXPECT_FALSE(rig.align.lineUp(At(now), true, rig.played));
      double step = rig.align.end() - prevEnd;
      if (f > 50) {
        if (std::abs(step - kEchoFrame) > 0.25 + 1e-9) {
          ++jumps;
        } else {
          slewSeen = std::max(slewSeen, std::abs(step - kEchoFrame));
        }
      }
      prevEnd = rig.align.end();
    }
    EXPECT_GE(jumps, c.minJumps) << c.ppm;
    EXPECT_LE(jumps, c.maxJumps) << c.ppm;
    EXPECT_LE(slewSeen, c.maxSlew + 1e-9) << c.ppm;
    EXPECT_GT(slewSeen, 0) << c.ppm;
  }
}

TEST(EchoAlign, ResamplesTheSoundingSpanOfTheRing) {
  AlignRig rig;
  for (int f = 1; f <= 10; ++f) {
    rig.playUntil(f * 0.02);
    rig.align.lineUp(At(f * 0.02), false, rig.played);
  }
  // Same clocks: whole-sample positions, so the ramp of positions comes back exactly,
  // ending 64 samples before what sounds now.
  double end = rig.align.end();
  EXPECT_EQ(end, std::floor(end));
  for (int i = 0; i < kEchoFrame; ++i) {
    int64_t pos = static_cast<int64_t>(end) - kEchoFrame + 1 + i;
    ASSERT_NEAR(rig.played[static_cast<size_t>(i)], pos % 20000, 1) << i;
  }
}

TEST(EchoAlign, ASuddenOffsetIsIgnoredNineTimesAndTheTenthRestarts) {
  AlignRig rig;
  int f = 1;
  for (; f <= 50; ++f) {
    rig.playUntil(f * 0.02);
    ASSERT_FALSE(rig.align.lineUp(At(f * 0.02), true, rig.played));
  }
  double off = rig.align.offset();
  double end = rig.align.end();
  // The played stream leaps 2000 samples ahead.
  std::vector<int16_t> leap(2000, 0);
  rig.ref->played(leap, 2000, At((f - 1) * 0.02));
  for (int jump = 1; jump <= 10; ++jump, ++f) {
    rig.playUntil(f * 0.02);
    bool restarted = rig.align.lineUp(At(f * 0.02), true, rig.played);
    EXPECT_EQ(restarted, jump == 10) << jump;
    if (jump < 10) {
      EXPECT_EQ(rig.align.offset(), off) << jump;
      EXPECT_NEAR(rig.align.end(), end + jump * kEchoFrame, 0.25 * jump) << jump;
    }
  }
  // Started over on the stream as it sounds now, 64 samples behind it.
  EXPECT_NEAR(rig.align.end(), *rig.ref->clock(At((f - 1) * 0.02)) - 64, 1);
  EXPECT_EQ(rig.align.jumped(), 0);
}

// The two streams of a machine whose callbacks run late while the samples keep their pace:
// the speakers render 960 samples due every 20 ms, the microphone hands over a frame every
// 20 ms. Stamped by the streams' pace (StreamClock), or by the callbacks' own times.
struct LateStreams {
  bool paced = true;
  std::shared_ptr<EchoRef> ref = std::make_shared<EchoRef>();
  EchoAlign align{ref};
  StreamClock capture{48000}, playback{48000};
  std::array<int16_t, kEchoFrame> played{};
  std::vector<int16_t> chunk = std::vector<int16_t>(kEchoFrame, 100);
  int64_t writes = 0;
  TimePoint at{};  // the last microphone frame's stamp

  // The microphone's frame `f`, handed over at `call`, after the renders that ran by then
  // (`late(due)`: how late the render due then ran). Whether the alignment restarted.
  bool frame(int f, double call, const std::function<double(double due)>& late) {
    while (true) {
      double due = static_cast<double>(writes) * 0.02;
      double ran = due + late(due);
      if (ran > call) break;
      ref->played(chunk, kEchoFrame, paced ? playback.reached(writes * kEchoFrame, At(ran)) : At(ran));
      ++writes;
    }
    at = paced ? capture.reached(f * kEchoFrame, At(call)) : At(call);
    return align.lineUp(at, true, played);
  }
};

// What a busy machine does to the callbacks' times while the samples keep their pace:
// frames held back and handed over in a burst, a microphone whose frames come later and
// later for seconds and then catch up, both streams a little late at random. Stamped by
// the streams' pace the span holds still; by the callbacks' own times it moves.
TEST(EchoAlign, LateCallbacksStampedByTheStreamsPaceLeaveTheSpanStill) {
  std::mt19937 dice(3);
  std::uniform_real_distribution<double> upTo8ms(0, 0.008);
  auto none = [](double) { return 0.0; };
  struct Case {
    const char* what;
    std::function<double(double t)> captureLate, playbackLate;  // seconds at time t
  };
  const Case cases[] = {
      {"held back 300 ms every 3 s", [](double t) { return std::max(0.3 - std::fmod(t + 1.5, 3.0), 0.0); }, none},
      {"creeping microphone",
       [](double t) {
         double p = std::fmod(t, 7.0);
         return p > 1 && p < 5 ? (p - 1) * 0.0045 : 0.0;
       },
       none},
      {"both noisy", [&](double) { return upTo8ms(dice); }, [&](double) { return upTo8ms(dice); }},
  };
  for (const Case& c : cases) {
    for (bool paced : {true, false}) {
      LateStreams streams;
      streams.paced = paced;
      double lastCall = 0;
      int jumps = 0, moves = 0;
      int restarts = 0;
      double prevEnd = 0;
      for (int f = 1; f <= 1000; ++f) {  // 20 s
        // The callbacks of one stream run in order, however late.
        double call = std::max(f * 0.02 + c.captureLate(f * 0.02), lastCall);
        lastCall = call;
        restarts += streams.frame(f, call, c.playbackLate);
        double step = streams.align.end() - prevEnd;
        prevEnd = streams.align.end();
        // The first seconds' stamps are a few milliseconds off until the streams showed
        // their pace, which the span slews away; after that it must not even slew.
        if (f > 50 && std::abs(step - kEchoFrame) > 0.25 + 1e-9) ++jumps;
        if (f > 500 && step != kEchoFrame) ++moves;
      }
      if (paced) {
        EXPECT_EQ(jumps, 0) << c.what;
        EXPECT_EQ(moves, 0) << c.what;
        EXPECT_EQ(restarts, 0) << c.what;
      } else {
        EXPECT_GT(moves, 0) << c.what << ", callbacks' times";
      }
    }
  }
}

// A loaded machine whose load eases: the speakers' stream answers a little sooner each
// second, so its clock, which keeps the quickest answer it saw, settles earlier and earlier
// for ten seconds, by 0.4 ms in all, while the samples of both streams keep their distance.
// The span must not follow: each of its moves is a new echo path for the filter.
TEST(EchoAlign, StampsSettlingUnderEasingLoadLeaveTheSpanStill) {
  std::mt19937 dice(5);
  std::uniform_real_distribution<double> upTo3ms(0, 0.003);
  auto easing = [&](double due) { return 0.0004 * std::max(0.0, 1 - due / 10) + upTo3ms(dice); };
  LateStreams streams;
  double prevEnd = 0;
  int moves = 0;
  double sounding0 = 0, sounding1 = 0;
  for (int f = 1; f <= 1000; ++f) {  // 20 s
    EXPECT_FALSE(streams.frame(f, f * 0.02, easing));
    double sounding = *streams.ref->clock(streams.at) - f * kEchoFrame;
    if (f == 50) sounding0 = sounding;
    if (f == 1000) sounding1 = sounding;
    if (f > 50 && std::abs(streams.align.end() - prevEnd - kEchoFrame) > 1e-6) ++moves;
    prevEnd = streams.align.end();
  }
  // The stamps did wander, well past a few samples of noise.
  EXPECT_GT(std::abs(sounding1 - sounding0), 12) << sounding1 - sounding0;
  EXPECT_EQ(moves, 0);
}

// A speakers' stream whose first renders are stamped to sound only after the microphone's
// first frames: the stream is still starting. Held at the ring's start, the sounding
// position stood still while the microphone's went on: the first look took that for the
// offset, and every true one after it counted as a jump until the alignment restarted.
TEST(EchoAlign, AStreamNotYetSoundingNeitherMisleadsNorRestartsTheAlignment) {
  auto ref = std::make_shared<EchoRef>();
  EchoAlign align{ref};
  std::array<int16_t, kEchoFrame> played{};
  constexpr double kSounds = 0.045;  // when the first played sample sounds
  int64_t written = 0;
  for (int f = 1; f <= 60; ++f) {
    const double now = f * 0.02;
    // Rendered 40 ms ahead of when it sounds.
    while (kSounds + static_cast<double>(written) / 48000 <= now + 0.04) {
      std::vector<int16_t> chunk(kEchoFrame);
      for (int i = 0; i < kEchoFrame; ++i) chunk[static_cast<size_t>(i)] = static_cast<int16_t>((written + i) % 20000);
      ref->played(chunk, kEchoFrame, At(kSounds + static_cast<double>(written) / 48000));
      written += kEchoFrame;
    }
    ASSERT_FALSE(align.lineUp(At(now), true, played)) << f;
  }
  // Lined up on the stream as it sounds, 64 samples behind it.
  EXPECT_NEAR(align.end(), (60 * 0.02 - kSounds) * 48000 - 64, 1);
  EXPECT_EQ(align.jumped(), 0);
}

TEST(EchoAlign, WithoutPlaybackThePlayedFrameIsSilence) {
  AlignRig rig;
  rig.played.fill(7);
  EXPECT_FALSE(rig.align.lineUp(At(1), true, rig.played));
  for (int16_t s : rig.played) ASSERT_EQ(s, 0);
  rig.playUntil(1);
  rig.played.fill(7);
  rig.align.lineUp(At(1.25), true, rig.played);  // the last write is 250 ms old
  for (int16_t s : rig.played) ASSERT_EQ(s, 0);
}

TEST(Fft, EqualsTheNaiveTransformBothWays) {
  for (size_t n : {8u, 64u, 4096u}) {
    Fft fft(n);
    std::vector<Cx> in(n), out(n), back(n);
    srand(7);
    for (Cx& c : in) c = {rand() / double(RAND_MAX) - 0.5, rand() / double(RAND_MAX) - 0.5};
    fft.forward(in.data(), out.data());
    for (size_t k = 0; k < n; k += n / 8 + 1) {
      double re = 0, im = 0;
      for (size_t t = 0; t < n; ++t) {
        double a = -2 * M_PI * double(k * t % n) / double(n);
        re += in[t].re * std::cos(a) - in[t].im * std::sin(a);
        im += in[t].re * std::sin(a) + in[t].im * std::cos(a);
      }
      EXPECT_NEAR(out[k].re, re, 1e-9 * double(n)) << n << " " << k;
      EXPECT_NEAR(out[k].im, im, 1e-9 * double(n)) << n << " " << k;
    }
    fft.inverse(out.data(), back.data());
    for (size_t t = 0; t < n; ++t) {
      ASSERT_NEAR(back[t].re, in[t].re, 1e-12);
      ASSERT_NEAR(back[t].im, in[t].im, 1e-12);
    }
  }
}

double ResponseDB(const std::array<Biquad, 2>& s, double hz) {
  double w = 2 * M_PI * hz / 48000;
  double gain = 1;
  for (const Biquad& q : s) {
    // H(z) at z = e^{jw}: (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2)
    auto mag = [w](double c0, double c1, double c2) {
      double re = c0 + c1 * std::cos(w) + c2 * std::cos(2 * w);
      double im = -c1 * std::sin(w) - c2 * std::sin(2 * w);
      return std::hypot(re, im);
    };
    gain *= mag(q.b0, q.b1, q.b2) / mag(1, q.a1, q.a2);
  }
  return 20 * std::log10(gain);
}

TEST(DelayFinder, LowPassIsTheFourthOrderButterworth) {
  auto s = ButterworthLowPass(1700, 48000);
  // The digital Butterworth by the prewarped bilinear transform, as scipy's
  // butter(4, 1700, fs=48000) designs it: |H|^2 = 1 / (1 + (tan(w/2) / tan(wc/2))^8).
  std::string scipy;
  FILE* p = popen("/usr/bin/python3 -c \"import numpy as n,scipy.signal as s;"
                  "w,h=s.sosfreqz(s.butter(4,1700,fs=48000,output='sos'),worN=n.arange(50,4000,50),fs=48000);"
                  "print(' '.join('%.6f'%v for v in 20*n.log10(abs(h))))\" 2>/dev/null", "r");
  char buf[4096];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) scipy += buf;
  if (p != nullptr) pclose(p);
  std::vector<double> oracle;
  for (char* tok = strtok(scipy.data(), " \n"); tok != nullptr; tok = strtok(nullptr, " \n")) oracle.push_back(atof(tok));
  size_t i = 0;
  for (double hz = 50; hz < 4000; hz += 50, ++i) {
    double r = std::tan(M_PI * hz / 48000) / std::tan(M_PI * 1700 / 48000);
    double want = -10 * std::log10(1 + std::pow(r, 8));
    EXPECT_NEAR(ResponseDB(s, hz), want, 0.1) << hz;
    if (i < oracle.size()) {
      EXPECT_NEAR(ResponseDB(s, hz), oracle[i], 0.1) << hz;
    }
  }
  if (oracle.empty()) GTEST_SKIP() << "scipy is missing: checked against the closed form only";
}

// Clicks at irregular gaps, so only the true lag lines them up.
std::vector<int16_t> Clicks(size_t n) {
  std::vector<int16_t> out(n, 0);
  uint32_t x = 12345;
  for (size_t at = 100; at + 8 < n;) {
    for (size_t k = 0; k < 8; ++k) out[at + k] = k % 2 ? -20000 : 20000;
    x = x * 1103515245 + 12345;
    at += 1200 + (x >> 16) % 2400;
  }
  return out;
}

TEST(DelayFinder, SettlesOnAClickTrainsDelayAfterTwoAgreeingLooks) {
  const size_t frames = 200;
  auto played = Clicks(frames * kEchoFrame);
  std::vector<int16_t> mic(played.size(), 0);
  for (size_t i = 4800; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(played[i - 4800] / 2);
  DelayFinder finder;
  int firstKnown = -1;
  for (size_t f = 0; f < frames; ++f) {
    int got = finder.frame(std::span(mic).subspan(f * kEchoFrame, kEchoFrame),
                           std::span(played).subspan(f * kEchoFrame, kEchoFrame));
    if (got >= 0 && firstKnown < 0) firstKnown = static_cast<int>(f) + 1;
    if (firstKnown > 0) {
      ASSERT_EQ(got, 4800) << f;
    }
  }
  // The rings fill after 51.2 frames; looks come every fifth frame: 55 and 60.
  EXPECT_EQ(firstKnown, 60);
  EXPECT_GT(finder.clarity(), 8);
}

TEST(DelayFinder, DecidesNothingWithoutPlayedSound) {
  DelayFinder finder;
  std::vector<int16_t> silent(kEchoFrame, 0);
  auto noise = Clicks(kEchoFrame);
  for (int f = 0; f < 300; ++f) ASSERT_EQ(finder.frame(noise, silent), -1);
  EXPECT_EQ(finder.clarity(), 0);
}

}  // namespace
}  // namespace orvy::media
