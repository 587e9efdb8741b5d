// VoiceAudio: the engine's audio side. It owns the device object, the mixer and the ring
// of played samples, and runs the device operations of the engine: listing, starting and
// stopping the devices for a call or the microphone test, switching the microphone, the
// permission ask and the device watchdog. What the later pieces of the pipeline add (the
// capture chain, the gate, Opus, cues, keys, voice notes, the war cry) still answers as
// the absent side does.
//
// Locks, in order: audio_op_ (every opening and closing of the devices) before the
// engine's state lock mu. Under mu: audio_, mic_on_, mic_test_, mic_gen_, studio_live_.
// No device operation runs under mu: a capture callback may wait for mu while a close
// waits for that callback. The permission ask runs before audio_op_ and waits at most
// ask_limit. The mixer and the echo ring have their own leaf locks.
//
// Files: the devices and the microphone here (voice_audio.cpp); the watchdog in
// audio_watch.cpp.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "media/absent_sides.h"
#include "media/audio_backend.h"
#include "media/audio_io.h"
#include "media/echo_ref.h"
#include "media/mixer.h"

namespace orvy::media {

struct VoiceAudioOptions {
  std::shared_ptr<AudioBackend> backend;
  // None: granted at once.
  std::shared_ptr<MicPermission> permission;
  // The longest the permission ask may wait for an answer; no answer reads as refused.
  Duration ask_limit = std::chrono::seconds(60);
};

class VoiceAudio : public AbsentAudio {
 public:
  static constexpr Duration kWatchEvery = std::chrono::seconds(2);
  static constexpr const char* kMicOff =
      "microphone access is off — enable Orvy under System Settings → Privacy & Security → Microphone";

  VoiceAudio(EngineServices& services, VoiceAudioOptions options);
  ~VoiceAudio() override;

  AudioState stateLocked() const override;

  Status startAudio() override;
  bool audioRunning() override;
  void stopAudio() override;
  Status openMic() override;
  void closeMic() override;
  void closeDevices() override;

  void beginCallLocked(std::shared_ptr<rtc::LocalRtpTrack> track, std::shared_ptr<OpusEncoder> encoder,
                       bool mic_on) override;
  void endCallLocked(bool keep_audio) override;

  void setOutput(double gain) override { mixer_->setOutput(gain); }
  void setVolume(const std::string& key, double gain) override { mixer_->setVolume(key, gain); }
  std::shared_ptr<MixerSource> addSource(const std::string& id) override { return mixer_->addSource(id); }
  void pushFrame(const std::string& id, std::span<const int16_t> samples, int channels) override {
    mixer_->pushFrame(id, samples, channels);
  }
  void removeSourceIf(const std::string& id, const std::shared_ptr<MixerSource>& source) override {
    mixer_->removeSourceIf(id, source);
  }
  void resetMixer() override { mixer_->reset(); }
  int64_t starvedVoices() override { return mixer_->starvedVoices(); }

  Status SetMic(const std::string& channel_id, bool on) override;
  Result<std::vector<AudioDevice>> InputDevices() override { return deviceList(DeviceKind::capture); }
  Result<std::vector<AudioDevice>> OutputDevices() override { return deviceList(DeviceKind::playback); }

  void watchAudio() override;

  // ---- For the pipeline's other pieces and tests
  Status askMic();
  Mixer& mixer() { return *mixer_; }
  EchoRef& echoRef() { return *echo_ref_; }
  // The device object once made (no device operation through it under mu).
  std::shared_ptr<AudioIO> devicesNow();

 protected:
  // Receives each whole capture frame on the capture thread (the capture chain).
  virtual void onCaptureFrame(std::span<const int16_t> frame, int channels);

  Result<std::vector<AudioDevice>> deviceList(DeviceKind kind);
  // The device object, made on first need (outside mu).
  Result<std::shared_ptr<AudioIO>> ensureAudio();
  Status openMicLocked();   // the caller holds audio_op_
  void closeMicLocked();    // the caller holds audio_op_
  void stopAudioLocked();   // the caller holds audio_op_

  // One tick of the watchdog; `down` is the previous tick's verdict, then this one's.
  void watchTick(bool& down, std::string& last_error);

  const VoiceAudioOptions options_;
  const std::shared_ptr<Mixer> mixer_ = std::make_shared<Mixer>();
  const std::shared_ptr<EchoRef> echo_ref_ = std::make_shared<EchoRef>();
  std::mutex audio_op_;

  // Under the engine's mu.
  std::shared_ptr<AudioIO> audio_;
  bool mic_on_ = false;
  bool mic_test_ = false;
  uint64_t mic_gen_ = 0;
  bool studio_live_ = false;
};

// The audio side for the engine's options.
AudioFactory MakeVoiceAudio(VoiceAudioOptions options);

}  // namespace orvy::media
