// The audio side with its global keys on a fake listener and the recording services'
// manual clock: a call with the microphone on and sealed frames, settings set directly,
// cues noted in the journal instead of played.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_fakes.h"
#include "fake_input_tap.h"
#include "media/audio/key_names.h"
#include "media/virtual_audio.h"
#include "media/audio/voice_audio.h"

namespace orvy::media::testing {

class KeyedAudio final : public VoiceAudio {
 public:
  KeyedAudio(EngineServices& services, VoiceAudioOptions options, Journal& journal)
      : VoiceAudio(services, std::move(options)), services_(services), j_(journal) {
    // As the devices' first opening leaves it, before the frames come.
    prepareCapture();
  }
  using VoiceAudio::gate;
  // One microphone frame into the capture chain.
  void Frame(std::vector<int16_t> f) { onCaptureFrame(f, 1, services_.now()); }

 protected:
  void toggleCue(const std::string& name) override { j_.Add("cue " + name); }

 private:
  EngineServices& services_;
  Journal& j_;
};

inline int Code(const std::string& name) { return KeyCodes().at(name); }

struct KeyRig {
  // On the fake listener, or on the native one given; the bindings on `chords` when given.
  explicit KeyRig(std::shared_ptr<InputTap> native = nullptr, std::shared_ptr<ChordBinder> chords = nullptr)
      : hub(InputHub::Make(native ? native : std::shared_ptr<InputTap>(tap))) {
    va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
    va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
    VoiceAudioOptions o;
    o.backend = va;
    o.input = hub;
    o.chords = std::move(chords);
    audio = std::make_unique<KeyedAudio>(services, o, journal);
  }
  ~KeyRig() {
    services.Close();
    services.JoinTasks();
    audio.reset();
  }

  // A sealed call in channel "c1" with the microphone on or off.
  void Call(bool mic_on = true) {
    services.SetChannel("c1");
    std::lock_guard lock(services.mu());
    audio->beginCallLocked(nullptr, nullptr, mic_on);
  }
  void EndCall() {
    services.SetChannel("");
    std::lock_guard lock(services.mu());
    audio->endCallLocked(false);
  }
  // Changes the settings as ApplySettings would, then registers the keys again.
  template <class F>
  void Settings(F change) {
    std::string mode;
    {
      std::lock_guard lock(services.mu());
      change(services.fields().settings);
      mode = services.fields().settings.mode;
    }
    audio->settingsChanged();
    audio->configureGate(mode, true, -55);
    audio->updatePTT();
  }
  // Presses and releases a chord's keys (in order, released in reverse) and waits for the
  // tasks the keys started.
  void Chord(const std::string& chord) {
    std::vector<std::string> names = ParseChord(chord);
    for (const std::string& n : names) tap->Press(Code(n), true);
    for (auto it = names.rbegin(); it != names.rend(); ++it) tap->Press(Code(*it), false);
    services.JoinTasks();
  }
  AudioState State() {
    std::lock_guard lock(services.mu());
    return audio->stateLocked();
  }
  bool GateOpen() { return audio->gate().passOpen().open; }
  std::vector<Entry> Sent() { return journal.Starting("send "); }

  Journal journal;
  RecordingServices services{journal};
  std::shared_ptr<VirtualAudio> va = std::make_shared<VirtualAudio>();
  std::shared_ptr<FakeInputTap> tap = std::make_shared<FakeInputTap>();
  std::shared_ptr<InputHub> hub;
  std::unique_ptr<KeyedAudio> audio;
};

}  // namespace orvy::media::testing
