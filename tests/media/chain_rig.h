// The audio side on a virtual sound system with frames fed in directly: the capture chain,
// mute and deafen, the level loop and voice notes are driven frame by frame on the test's
// thread, on the recording services' manual clock.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_signals.h"
#include "engine_fakes.h"
#include "media/audio/voice_audio.h"
#include "rtc/track_local.h"
#include "virtual_audio.h"

namespace orvy::media::testing {

// Frames go in directly; the cues it would play are journaled as "cue <name>".
class ChainAudio final : public VoiceAudio {
 public:
  ChainAudio(EngineServices& s, VoiceAudioOptions o, Journal& j)
      : VoiceAudio(s, std::move(o)), services_(s), journal_(j) {
    // As the devices' first opening leaves it, before the frames come.
    prepareCapture();
  }
  // A frame the microphone has just completed.
  void Frame(std::vector<int16_t> f) { onCaptureFrame(f, f.size() == 1920 ? 2 : 1, services_.now()); }
  void toggleCue(const std::string& name) override { journal_.Add("cue " + name); }

 private:
  EngineServices& services_;
  Journal& journal_;
};

struct ChainRig {
  explicit ChainRig(size_t note_packets = NoteRecorder::kMostPackets, StageSpy spy = {}) {
    va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
    va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
    VoiceAudioOptions o;
    o.backend = va;
    o.note_packets = note_packets;
    o.spy = std::move(spy);
    // Its own cue output, each tick 20 ms of the virtual device clock, runs joined here.
    CueOutput::Parts parts;
    parts.backend = va;
    parts.tick = [this] { va->Run(std::chrono::milliseconds(20)); };
    parts.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(runs_mu);
      runs.emplace_back(std::move(task));
    };
    o.cue_output = std::make_shared<CueOutput>(std::move(parts));
    audio = std::make_unique<ChainAudio>(services, o, journal);
  }
  ~ChainRig() {
    services.Close();
    // The side's tasks (cue and loop feeders) use the side: they end before it goes.
    services.JoinTasks();
    JoinRuns();
    audio->closeDevices();
  }
  void JoinRuns() {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(runs_mu);
      taken.swap(runs);
    }
    for (auto& t : taken) t.join();
  }
  // A call with the microphone on and a sender on an unbound track.
  void Call(bool mic_on = true) {
    services.SetChannel("c1");
    auto track = *rtc::LocalRtpTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "mic");
    auto enc = *audio->newOpusEncoder(0);
    std::lock_guard lock(services.mu());
    audio->beginCallLocked(track, enc, mic_on);
  }
  // Changes the settings as ApplySettings would: stored, then handed to the chain.
  template <typename F>
  void Settings(F&& change) {
    {
      std::lock_guard lock(services.mu());
      change(services.fields().settings);
    }
    audio->settingsChanged();
  }
  AudioState State() {
    std::lock_guard lock(services.mu());
    return audio->stateLocked();
  }
  // The last "voice:levels" after one tick.
  Json Tick() {
    journal.Clear();
    audio->levelTick();
    auto events = journal.Starting("emit voice:levels");
    return events.empty() ? Json() : events.back().value;
  }
  std::vector<int16_t> Voice(int i) { return Voiced(static_cast<size_t>(i) * 960, 960); }

  Journal journal;
  RecordingServices services{journal};
  std::shared_ptr<VirtualAudio> va = std::make_shared<VirtualAudio>();
  std::mutex runs_mu;
  std::vector<std::thread> runs;
  std::unique_ptr<ChainAudio> audio;
};

}  // namespace orvy::media::testing
