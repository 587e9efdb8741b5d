// The sound of other programs on a real sound server: run under tests/media/with_pulse,
// which gives each test a private server. paplay plays the programs' tones.
#include "platform/share_sound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/audio_backend.h"
#include "platform/pulse_audio.h"
#include "platform/pulse_tones.h"

namespace orvy::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Amplitude;
using testing::kPeak;
using testing::kRate;
using testing::Player;
using testing::ToneFile;
using testing::TypicalAmplitude;

struct Heard {
  std::mutex mu;
  std::vector<int16_t> left;

  ShareSound::FramesFn Fn() {
    return [this](std::span<const int16_t> stereo) {
      std::lock_guard lock(mu);
      for (size_t i = 0; i + 1 < stereo.size(); i += 2) left.push_back(stereo[i]);
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return left.size();
  }
  // `seconds` of sound from a little after the first sound heard (a new stream's sound
  // starts to flow a moment after the server tells of it).
  std::vector<int16_t> Sound(double seconds) {
    return From([](int16_t x) { return x != 0; }, kRate / 10, seconds);
  }
  // `seconds` of sound from `skip` samples after the first one `first_of` holds for.
  template <class Pred>
  std::vector<int16_t> From(Pred first_of, size_t skip, double seconds) {
    size_t first = SIZE_MAX, looked = 0;
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        for (; first == SIZE_MAX && looked < left.size(); ++looked) {
          if (first_of(left[looked])) first = looked;
        }
        size_t from = first + skip, want = from + size_t(seconds * kRate);
        if (first != SIZE_MAX && left.size() >= want) return {left.begin() + long(from), left.begin() + long(want)};
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "no sound heard";
    return {};
  }
};

bool WaitRecording(ShareSound& sound, size_t n) {
  for (int i = 0; i < 200; ++i) {
    if (sound.recording() == n) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(ShareSound, AnotherProgramsToneArrivesAndOurOwnDoesNot) {
  Heard heard;
  auto sound = ShareSound::Start({.own_pid = getpid(), .only_pid = 0}, heard.Fn());
  ASSERT_TRUE(sound.ok()) << sound.error().text();

  // Our own playback, a 3 kHz tone, runs the whole time.
  auto own = std::make_unique<testing::OwnTone>(3000);

  {
    // Started after the capture: the server tells of the new stream.
    Player player(ToneFile(1000, 10));
    ASSERT_TRUE(WaitRecording(**sound, 1));
    std::vector<int16_t> s = heard.Sound(1.0);
    double level = TypicalAmplitude(s, 1000);
    EXPECT_NEAR(20 * std::log10(level / kPeak), 0.0, 1.0) << level;
    EXPECT_LT(Amplitude(s, 3000), kPeak / 1000);
  }
  EXPECT_TRUE(WaitRecording(**sound, 0));
  own.reset();
  (*sound)->Stop();
  size_t after = heard.size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heard.size(), after);
}

TEST(ShareSound, AWindowsShareTakesItsOwnersSoundAlone) {
  Player low(ToneFile(1000, 10));
  Player high(ToneFile(2000, 10));
  std::this_thread::sleep_for(300ms);  // both playing before the capture starts
  Heard heard;
  auto sound = ShareSound::Start({.own_pid = getpid(), .only_pid = high.pid()}, heard.Fn());
  ASSERT_TRUE(sound.ok()) << sound.error().text();
  ASSERT_TRUE(WaitRecording(**sound, 1));
  std::vector<int16_t> s = heard.Sound(1.0);
  EXPECT_NEAR(20 * std::log10(TypicalAmplitude(s, 2000) / kPeak), 0.0, 1.0);
  EXPECT_LT(Amplitude(s, 1000), kPeak / 1000);
}

TEST(ShareSound, TwoProgramsMixWithoutWrapping) {
  Heard heard;
  auto sound = ShareSound::Start({.own_pid = getpid(), .only_pid = 0}, heard.Fn());
  ASSERT_TRUE(sound.ok()) << sound.error().text();
  // Two programs at +20000 each sum past 16 bits: the mix stays at the top, never wraps
  // round to a negative sample (a gap in one program's sound may leave the other's alone).
  fs::path file = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "loud.raw";
  std::vector<int16_t> loud(size_t(10 * kRate * 2), 20000);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(loud.data()), std::streamsize(loud.size() * 2));
  Player a(file), b(file);
  ASSERT_TRUE(WaitRecording(**sound, 2));
  // Half a second from the first sample that is neither silence nor one program alone: both
  // streams flow by then (a fixed 3 s waited out for that was most of the test's time).
  std::vector<int16_t> s = heard.From([](int16_t x) { return x != 0 && x != 20000; }, 0, 0.5);
  int top = 0, wrapped = 0;
  for (int16_t x : s) {
    top += x == 32767;
    wrapped += x < 0;
  }
  EXPECT_EQ(wrapped, 0);
  EXPECT_GT(top, 0);
}

TEST(ShareSound, NoServerIsAnError) {
  setenv("PULSE_SERVER", "unix:/nonexistent/orvy-no-server", 1);
  Heard heard;
  auto sound = ShareSound::Start({.own_pid = getpid(), .only_pid = 0}, heard.Fn());
  EXPECT_FALSE(sound.ok());
}

}  // namespace
}  // namespace orvy::platform
