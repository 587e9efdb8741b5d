// The level measure (sox as the oracle), the voice gate and the automatic gain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "media/audio/agc.h"
#include "media/audio/capture_gate.h"
#include "media/audio/level.h"

namespace orvy::media {
namespace {

std::vector<int16_t> Sine(double amplitude, size_t n = 960, double hz = 440) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = Clamp16(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000));
  return out;
}

// A sine whose RMS is `db` dBFS.
std::vector<int16_t> SineAt(double db, size_t n = 960) {
  // A sine's RMS is its amplitude over sqrt(2), hence the factor: -30 dB gives 32768 * 1.4142 *
  // 0.03162, about 1465. At 1000 Hz and 48 kHz a period is 48 samples, so 960 samples hold 20.
  // Above about -3 dB the peaks clip and the level falls short.
  return Sine(32768 * std::sqrt(2.0) * std::pow(10, db / 20), n, 1000);  // whole periods in a frame
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(LevelDB, MatchesSoxStatsRmsLevel) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 1);
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
  };
  std::vector<int16_t> white(48000), square(48000), quiet(48000);
  for (auto& s : white) s = Clamp16(3000 * noise(rng));
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 100) % 2 ? 32767 : -32768;
  for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = int16_t(i % 7 == 0 ? 3 : -1);
  std::vector<Case> cases = {
      {"half-scale sine", Sine(16384, 48000)},
      {"sine at -30 dBFS", SineAt(-30, 48000)},
      {"white noise", white},
      {"full-scale square", square},
      {"near silence", quiet},
  };
  auto dir = std::filesystem::temp_directory_path() / ("orvy-level-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    auto path = dir / "frame.raw";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sox opens it. The count is in bytes, two for each sample.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.samples.data()), std::streamsize(c.samples.size() * 2));
    // Raw samples carry no header, so rate, encoding, width and channel count are spelled out. The
    // -n discards the audio output, and stats prints its table on stderr, which is why stderr is
    // joined to the pipe.
    std::string stats = Output("sox -t raw -r 48000 -e signed -b 16 -c 1 '" + path.string() + "' -n stats 2>&1");
    auto at = stats.find("RMS lev dB");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << stats;
    double sox = std::stod(stats.substr(at + std::string("RMS lev dB").size()));
    EXPECT_NEAR(levelDB(c.samples), sox, 0.01) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(LevelDB, SilenceAndEmptyAreTheFloor) {
  EXPECT_EQ(levelDB({}), -96);
  EXPECT_EQ(levelDB(std::vector<int16_t>(960, 0)), -96);
  std::vector<int16_t> tiny(960, 0);
  tiny[0] = 1;  // RMS 1/32768/sqrt(960): below 1e-5
  EXPECT_EQ(levelDB(tiny), -96);
}

TEST(Clamp16, ClampsAndTruncatesTowardsZero) {
  struct Case {
    double in;
    int16_t out;
  } cases[] = {{1.9, 1}, {-1.9, -1}, {-0.5, 0}, {40000, 32767}, {-40000, -32768}, {32766.99, 32766}};
  for (const Case& c : cases) EXPECT_EQ(Clamp16(c.in), c.out) << c.in;
}

VoiceFrame Loud(double level = -20, double p = 0.9) { return {.level = level, .probability = p}; }
VoiceFrame Quiet(double level = -70, double p = 0.1) { return {.level = level, .probability = p}; }

TEST(CaptureGate, ConfigureTakesOnlyValidThresholdsAndModes) {
  struct Case {
    double threshold;
    double shown;  // the manual threshold after configure, from -55
  } cases[] = {{-95, -55}, {3, -55}, {-90, -90}, {0, 0}, {-40.5, -40.5}};
  // A threshold outside -90 to 0 is ignored, not pulled to the nearest end: -95 leaves -55, while
  // -90 and 0 themselves are taken. The gate is new for each case, so -55 is its starting value.
  for (const Case& c : cases) {
    CaptureGate gate;
    gate.configure("vad", false, c.threshold);
    EXPECT_EQ(gate.threshold(), c.shown) << c.threshold;
  }
  CaptureGate gate;
  gate.configure("ptt", false, -55);
  gate.configure("xyz", false, -55);
  EXPECT_FALSE(gate.pass(Loud()).open) << "still push-to-talk, key up";
  gate.configure("vad", false, -55);
  EXPECT_TRUE(gate.pass(Loud()).open);
}

TEST(CaptureGate, ManualOneLoudFrameOpensTwentyOneFrames) {
  CaptureGate gate;
  gate.configure("vad", false, -40);
  EXPECT_EQ(gate.pass(Quiet()), (GateAnswer{false, 2, false}));
  // The loud frame opens the gate and arms a hang of 20 frames, so 1 + 20 frames pass and the next
  // quiet one is shut.
  EXPECT_EQ(gate.pass(Loud()), (GateAnswer{true, 2, false}));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(gate.pass(Quiet()).open) << "hang frame " << i;
  EXPECT_FALSE(gate.pass(Quiet()).open);
  EXPECT_TRUE(gate.pass({.level = -40}).open) << "the threshold itself opens";
}

// Two runs are kept apart. Loud frames, those above the learned floor by a margin, make the count,
// which is the run's length held between 2 and 5. Frames that are both loud and speech open the
// gate, at the third in a row. Six loud noises and three speech frames are a run of 9, shown as 5,
// yet only the last one opens. A click ends the speech run but still counts as loud, so three more
// speech frames are needed after it.
TEST(CaptureGate, AutoOpensOnTheThirdSpeechFrameWithTheLoudRunAsCount) {
  struct Step {
    VoiceFrame frame;
    bool open;
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The first frame is loud against the unlearned floor of -96; the second is the room.
  std::vector<Case> cases = {
      {"speech after a learned floor",
       {{Quiet(-60), false, 2}, {Quiet(-60), false, 2}, {Loud(), false, 2}, {Loud(), false, 2}, {Loud(), true, 3}, {Loud(), true, 4}}},
      {"six loud noises then speech: count 5 after a run of 9",
       {{Quiet(-60), false, 2},
        {Quiet(-60), false, 2},
        {Loud(-20, 0.1), false, 2},
        {Loud(-20, 0.1), false, 2},
        {Loud(-20, 0.1), false, 3},
        {Loud(-20, 0.1), false, 4},
        {Loud(-20, 0.1), false, 5},
        {Loud(-20, 0.1), false, 5},
        {Loud(), false, 5},
        {Loud(), false, 5},
        {Loud(), true, 5}}},
      {"a click breaks the run",
       {{Quiet(-60), false, 2}, {Quiet(-60), false, 2}, {Loud(), false, 2}, {Loud(), false, 2},
        {{.click = true, .level = -20, .probability = 0.9}, false, 3}, {Loud(), false, 4}, {Loud(), false, 5},
        {Loud(), true, 5}}},
      {"the canceller's residual close by is not loud",
       {{Quiet(-60), false, 2}, {Quiet(-60), false, 2}, {{.level = -20, .probability = 0.9, .residual = -24}, false, 2},
        {{.level = -20, .probability = 0.9, .residual = -24}, false, 2},
        {{.level = -20, .probability = 0.9, .residual = -24}, false, 2}}},
  };
  for (const Case& c : cases) {
    CaptureGate gate;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      GateAnswer a = gate.pass(c.steps[i].frame);
      EXPECT_EQ(a.open, c.steps[i].open) << c.name << ", frame " << i;
      EXPECT_EQ(a.count, c.steps[i].count) << c.name << ", frame " << i;
    }
  }
}

// Worked steps: from -60 a level of -80 gives the midpoint -70, even for speech. A quiet -50 adds
// 2 % of the 10 dB gap, 0.2 dB; a quiet -20 would add 0.8 dB and is held to 0.5. A probability of
// 0.5 already counts as speech. Echo freezes the floor from 10 dB below it upwards: with the floor
// at -60, -70 freezes it and -71 does not.
TEST(VoiceSense, FloorLearning) {
  struct Case {
    const char* name;
    std::vector<VoiceFrame> frames;
    double floor;
  };
  std::vector<Case> cases = {
      {"a first speech frame leaves the floor", {Loud(-30, 0.5)}, -96},
      {"the first quiet frame is the floor", {Quiet(-60)}, -60},
      {"a lower level pulls it halfway", {Quiet(-60), Loud(-80, 0.9)}, -70},
      {"a higher quiet level lifts it by 2 %", {Quiet(-60), Quiet(-50)}, -59.8},
      {"at most 0.5 dB a frame", {Quiet(-60), Quiet(-20)}, -59.5},
      {"speech above the floor does not lift it", {Quiet(-60), Loud(-20, 0.5)}, -60},
      {"echo within 10 dB freezes it", {Quiet(-60), {.level = -80, .probability = 0.1, .echo = -70}}, -60},
      {"echo above the floor freezes it", {Quiet(-60), {.level = -50, .probability = 0.1, .echo = -20}}, -60},
      {"echo further below does not", {Quiet(-60), {.level = -80, .probability = 0.1, .echo = -71}}, -70},
      {"echo at the floor of -96 is unknown", {Quiet(-60), {.level = -80, .probability = 0.1, .echo = -96}}, -70},
  };
  for (const Case& c : cases) {
    VoiceSense sense;
    for (const VoiceFrame& f : c.frames) sense.frame(f);
    EXPECT_NEAR(sense.floorDB(), c.floor, 1e-9) << c.name;
  }
}

TEST(CaptureGate, TheSenseLearnsWhileMutedAndInPushToTalk) {
  CaptureGate muted;
  muted.setMuted(true);
  EXPECT_EQ(muted.pass(Quiet(-60)), (GateAnswer{false, 2, true}));
  EXPECT_EQ(muted.floorDB(), -60);
  // In the automatic mode, which a new gate starts in, the threshold is the learned floor plus 6
  // dB: -60 + 6.
  EXPECT_EQ(muted.threshold(), -54);

  CaptureGate ptt;
  ptt.configure("ptt", true, -55);
  ptt.pass(Quiet(-62));
  EXPECT_EQ(ptt.floorDB(), -62);
}

TEST(CaptureGate, PushToTalk) {
  CaptureGate gate;
  gate.configure("ptt", false, -55);
  EXPECT_EQ(gate.pass(Loud()), (GateAnswer{false, 2, false})) << "key up: shut even when loud";
  gate.setCryKey(true);
  EXPECT_EQ(gate.pass(Quiet()), (GateAnswer{true, 2, false})) << "the war-cry key holds it open";
  gate.setCryKey(false);
  gate.setPTTHeld(true);
  EXPECT_EQ(gate.pass(Quiet()), (GateAnswer{true, 2, false}));
  gate.setPTTHeld(false);
  EXPECT_FALSE(gate.pass(Quiet()).open) << "no hang";

  gate.configure("ptt", true, -55);
  gate.pass(Quiet(-60));
  gate.setPTTHeld(true);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(gate.pass(Loud()).count, 2) << "the count is 2 in push-to-talk";
}

TEST(CaptureGate, MuteShutsAndClearsTheHang) {
  for (const char* mode : {"vad", "ptt"}) {
    CaptureGate gate;
    gate.configure(mode, false, -40);
    // The held key opens the gate in ptt mode; in vad mode the loud frame does. The key is up and
    // the frame quiet at the last check, so in vad mode only a hang left over from before the mute
    // could open it.
    gate.setPTTHeld(true);
    ASSERT_TRUE(gate.pass(Loud()).open) << mode;
    gate.setMuted(true);
    EXPECT_EQ(gate.pass(Loud()), (GateAnswer{false, 2, true})) << mode;
    gate.setMuted(false);
    gate.setPTTHeld(false);
    EXPECT_FALSE(gate.pass(Quiet()).open) << mode << ": the hang is gone";
  }
}

TEST(CaptureGate, StudioFramesFollowMuteAndPushToTalkOnly) {
  CaptureGate gate;
  EXPECT_EQ(gate.passOpen(), (GateAnswer{true, 2, false}));
  gate.configure("ptt", true, -55);
  EXPECT_EQ(gate.passOpen(), (GateAnswer{false, 2, false}));
  gate.setCryKey(true);
  EXPECT_EQ(gate.passOpen(), (GateAnswer{true, 2, false}));
  gate.setMuted(true);
  EXPECT_EQ(gate.passOpen(), (GateAnswer{false, 2, true}));
}

double DB(double linear) { return 20 * std::log10(linear); }

TEST(Agc, ASilentStartIsUntouched) {
  Agc agc;
  for (int i = 0; i < 10; ++i) {
    std::vector<int16_t> frame = SineAt(-65), before = frame;
    agc.process(frame);
    EXPECT_EQ(frame, before);
  }
  EXPECT_FALSE(agc.started());
}

TEST(Agc, SpeechAtMinus30GetsTenDecibelsAtOnce) {
  Agc agc;
  std::vector<int16_t> frame = SineAt(-30), in = frame;
  agc.process(frame);
  EXPECT_TRUE(agc.started());
  // The aim is a level of -20 dBFS, so -30 asks for +10 dB, a factor of about 3.16. The first
  // speech frame gets it whole, with no ramp, and the products are truncated, not rounded.
  EXPECT_NEAR(DB(agc.gain()), 10, 0.01);
  for (size_t j = 0; j < in.size(); ++j) EXPECT_EQ(frame[j], int16_t(in[j] * agc.gain())) << j;
  EXPECT_NEAR(levelDB(frame), -20, 0.02);
}

TEST(Agc, RisesAtMostATenthOfADecibelPerFrameWithARamp) {
  Agc agc;
  // -13.9 dBFS asks for -6.1 dB, just past the lower limit, so the gain starts at -6 dB and the
  // steps below can be checked from a known value.
  std::vector<int16_t> loud = SineAt(-13.9);
  agc.process(loud);
  ASSERT_NEAR(DB(agc.gain()), -6, 1e-9) << "the wanted gain is clamped to -6 dB";
  for (int k = 1; k <= 5; ++k) {
    double prev = agc.gain();
    std::vector<int16_t> frame(960, 300), in = frame;  // about -40 dBFS: the wanted gain rises fast
    agc.process(frame);
    EXPECT_NEAR(DB(agc.gain()), -6 + 0.1 * k, 1e-9) << "frame " << k;
    for (size_t j = 0; j < frame.size(); j += 97) {
      // The gain climbs linearly within the frame and reaches its new value at the last sample. In
      // the first frame it goes from 0.5012 to 0.5070, so a constant 300 comes out as 150 at the
      // start and 152 at the end; a jump at the frame's edge would show here.
      double g = prev + (agc.gain() - prev) * double(j + 1) / 960;
      EXPECT_EQ(frame[j], int16_t(in[j] * g)) << "frame " << k << " sample " << j;
    }
    EXPECT_EQ(frame.back(), int16_t(300 * agc.gain()));
  }
}

TEST(Agc, ALowerGainIsTakenAtOnce) {
  Agc agc;
  std::vector<int16_t> quiet = SineAt(-30);
  agc.process(quiet);
  std::vector<int16_t> loud = SineAt(-10), in = loud;
  agc.process(loud);
  // The speech level moved a quarter of the way up: -25 dBFS, so +5 dB.
  EXPECT_NEAR(DB(agc.gain()), 5, 0.01);
  // A fall has no ramp: the new gain holds from sample 0. The peak, about 14650 * 1.78 or 26060,
  // stays below kPeak, so the speech level alone sets this gain.
  for (size_t j = 0; j < in.size(); ++j) ASSERT_EQ(loud[j], Clamp16(in[j] * agc.gain())) << j;
}

TEST(Agc, ASuddenPeakIsHeldWithinTheSameFrame) {
  Agc agc;
  std::vector<int16_t> speech = SineAt(-30);
  agc.process(speech);
  std::vector<int16_t> frame = SineAt(-30);
  // At the +10 dB in force these would come out near 63200, past the 16-bit range. The gain drops
  // instead to kPeak / 20000, about 1.46, for the whole frame, the samples ahead of the peak
  // included.
  frame[500] = 20000;
  frame[501] = -20000;
  agc.process(frame);
  EXPECT_DOUBLE_EQ(agc.gain(), Agc::kPeak / 20000);
  EXPECT_EQ(frame[500], 29162);
  EXPECT_EQ(frame[501], -29162);
  for (int16_t s : frame) EXPECT_LE(std::abs(int(s)), 29162);
}

}  // namespace
}  // namespace orvy::media
