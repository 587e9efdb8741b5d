// The cue output: where cues sound outside a call and the microphone test. One per
// process, on a sound-system context of its own that is made once and kept. It opens the
// output device only while something sounds: a run opens the device, plays every sound
// handed over meanwhile (summed) and the looped sound, and closes it after 6 idle 20 ms
// ticks, or after 50 ticks without progress of a device that stopped calling back. A device
// that has not begun to play (a sink waking up, a headset bringing up its profile) is given
// 250 ticks for it before either count runs: its first fill, taken before it plays, would
// otherwise end a short cue before a sample of it sounded. A new sound during a run joins it.
//
// Locks: dev_mu_ (a device run opens, runs and closes its device under it, so runs follow
// one another) before mu_ (the sounds, the loop and the run's counters; also taken by the
// device's callback, so nothing under it waits).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "media/audio/audio_backend.h"

namespace orvy::media {

// A looped sound with its fades. Used by one feeder at a time (a mixer task or the cue
// output's callback); stopped may be set from any thread.
struct LoopSound {
  static constexpr double kIn = 1.0 / 28800;   // 0.6 s from silence to full
  static constexpr double kOut = 1.0 / 19200;  // 0.4 s back to silence

  std::vector<int16_t> pcm;
  size_t at = 0;
  double vol = 1;
  double gain = 0;
  std::atomic<bool> stopped{false};

  // One step of the fade, then vol x gain x the sample at `at`; `at` moves on and wraps.
  double next();
  // Stopped and faded out.
  bool done() const { return stopped && gain <= 0; }
};

// Made with make_shared: a device run holds its own reference until its device is closed.
class CueOutput : public std::enable_shared_from_this<CueOutput> {
 public:
  static constexpr int kIdleTicks = 6;
  static constexpr int kStuckTicks = 50;
  static constexpr int kStartTicks = 250;

  struct Parts {
    std::shared_ptr<AudioBackend> backend;
    // Waits one 20 ms tick of the run; by default on the steady clock.
    std::function<void()> tick;
    // Runs a device run off the caller's thread; by default a thread of its own.
    std::function<void(std::function<void()>)> spawn;
  };
  explicit CueOutput(Parts parts);
  ~CueOutput();

  // Adds a sound (already at its volume) and starts a run on the device named so (else the
  // default) unless one runs.
  void play(std::vector<int16_t> samples, const std::string& device);
  // Sets the looped sound, likewise.
  void playLoop(std::shared_ptr<LoopSound> loop, const std::string& device);
  // A run is under way.
  bool active();
  // Frames handed to devices so far.
  int64_t played();

  // The program's one cue output, made with the first backend asked for.
  static std::shared_ptr<CueOutput> Process(const std::shared_ptr<AudioBackend>& backend);

 private:
  void run(const std::string& device);
  void deviceRun(const std::string& device, uint64_t gen);
  void fill(std::span<int16_t> out, int frames, uint64_t gen);

  Parts parts_;
  std::mutex dev_mu_;
  std::shared_ptr<AudioContext> ctx_;  // under dev_mu_

  struct Sound {
    std::vector<int16_t> pcm;
    size_t at = 0;
  };
  std::mutex mu_;
  std::vector<Sound> playing_;
  std::shared_ptr<LoopSound> loop_;
  bool active_ = false;
  uint64_t gen_ = 0;
  int64_t played_ = 0;
};

}  // namespace orvy::media
