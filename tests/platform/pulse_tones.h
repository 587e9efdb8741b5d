// Tones for the tests on a private sound server (tests/media/with_pulse): raw tone files,
// paplay players that play them as other programs, and the level of a tone in what was
// heard.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "media/audio/audio_backend.h"
#include "platform/pulse_audio.h"

extern char** environ;

namespace orvy::platform::testing {

namespace fs = std::filesystem;

inline constexpr int kRate = 48000;
inline constexpr double kPeak = 9000;

// Stereo 16-bit raw sound of one tone.
inline fs::path ToneFile(double hz, double seconds) {
  fs::path path = fs::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                  ("tone" + std::to_string(int(hz)) + ".raw");
  std::vector<int16_t> s;
  for (int i = 0; i < int(seconds * kRate); ++i) {
    auto v = static_cast<int16_t>(kPeak * std::sin(2 * std::numbers::pi * hz * i / kRate));
    s.push_back(v);
    s.push_back(v);
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
  return path;
}

// A paplay of its own, ended with the test. It hands its sound over by copy, not shared
// memory: the server of this machine's release aborts (an assertion on its count of
// imported memory) when a program whose shared memory a monitor still holds goes away.
class Player {
 public:
  explicit Player(const fs::path& file) {
    static const bool configured = [] {
      fs::path conf = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "player-client.conf";
      std::ofstream(conf) << "enable-shm = no\nenable-memfd = no\n";
      return setenv("PULSE_CLIENTCONFIG", conf.c_str(), 1) == 0;
    }();
    EXPECT_TRUE(configured);
    std::vector<std::string> args = {"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                     file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "paplay", nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Player() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The tone's amplitude in the sound (Goertzel).
inline double Amplitude(std::span<const int16_t> s, double hz) {
  double w = 2 * std::numbers::pi * hz / kRate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (int16_t x : s) {
    double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(s.size());
}

// The tone's amplitude in the middling 100 ms piece: a starved machine may leave a gap or
// two in what the server hands over, which says nothing of the capture.
inline double TypicalAmplitude(const std::vector<int16_t>& s, double hz) {
  std::vector<double> pieces;
  const size_t n = kRate / 10;
  for (size_t i = 0; i + n <= s.size(); i += n) pieces.push_back(Amplitude(std::span(s).subspan(i, n), hz));
  if (pieces.empty()) return 0;
  std::nth_element(pieces.begin(), pieces.begin() + long(pieces.size() / 2), pieces.end());
  return pieces[pieces.size() / 2];
}

// A tone this process plays itself on the default sink, as the call's voices are played;
// it runs until the object goes.
class OwnTone {
 public:
  explicit OwnTone(double hz) {
    auto context = NewPulseAudio()->newContext();
    if (!context.ok()) {
      ADD_FAILURE() << context.error().text();
      return;
    }
    context_ = std::move(*context);
    auto stream = context_->openPlayback("", [this, hz](std::span<int16_t> out, int frames) {
      int channels = int(out.size()) / frames;
      for (int f = 0; f < frames; ++f, ++at_) {
        auto v = static_cast<int16_t>(kPeak * std::sin(2 * std::numbers::pi * hz * double(at_) / kRate));
        for (int c = 0; c < channels; ++c) out[size_t(f * channels + c)] = v;
      }
    });
    if (!stream.ok()) {
      ADD_FAILURE() << stream.error().text();
      return;
    }
    stream_ = std::move(*stream);
    Status started = stream_->start();
    EXPECT_TRUE(started.ok()) << started.error().text();
  }
  ~OwnTone() {
    if (stream_) stream_->close();
  }
  OwnTone(const OwnTone&) = delete;
  OwnTone& operator=(const OwnTone&) = delete;

 private:
  std::shared_ptr<media::AudioContext> context_;
  std::unique_ptr<media::AudioStream> stream_;
  size_t at_ = 0;  // the playback thread's
};

}  // namespace orvy::platform::testing
