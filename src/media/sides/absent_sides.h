// The sides of a build without the audio pipeline or without sharing: no devices, no
// cues, nothing captured, shared or watched. Every operation answers at once; those that
// would need what is missing fail with a clear error, the rest do nothing. Tests derive
// from them to watch single calls.
#pragma once

#include "media/sides/engine_sides.h"

namespace orvy::media {

// Stands in for the audio side with no state beyond the services reference, so its empty methods
// may be called in any order and any number of times. The services must outlive it.
class AbsentAudio : public AudioSide {
 public:
  explicit AbsentAudio(EngineServices& services) : s_(services) {}

  // A default AudioState, whatever was called before.
  AudioState stateLocked() const override { return {}; }

  // Ok lets a caller carry on without sound. It doesn't mean audio runs: audioRunning stays false
  // afterwards.
  Status startAudio() override { return Ok(); }
  bool audioRunning() override { return false; }
  void stopAudio() override {}
  Status openMic() override { return Ok(); }
  void closeMic() override {}
  Status keepNoteMic() override { return Ok(); }
  void restartMic() override {}
  void closeDevices() override {}

  // Succeeds with a null encoder, so a caller must test the pointer and not just the result.
  // beginCallLocked accepts that null, as it ignores its arguments.
  Result<std::shared_ptr<OpusEncoder>> newOpusEncoder(int64_t) override { return std::shared_ptr<OpusEncoder>(); }
  void beginCallLocked(std::shared_ptr<rtc::LocalRtpTrack>, std::shared_ptr<OpusEncoder>, bool) override {}
  void endCallLocked(bool) override {}
  void dropMicLocked() override {}
  void tellSound(const Sound&) override {}
  void forgetSoundLocked() override {}
  void setUplinkLocked(int64_t) override {}
  void updateStudio() override {}
  void settingsChanged() override {}

  void configureGate(const std::string&, bool, double) override {}
  void setGateMuted(bool) override {}
  void setCryKey(bool) override {}
  void setOutput(double) override {}
  void setVolume(const std::string&, double) override {}
  // No source is ever made, so callers get null for every key, and frames given to pushFrame are
  // dropped.
  std::shared_ptr<MixerSource> addSource(const std::string&) override { return nullptr; }
  void pushFrame(const std::string&, std::span<const int16_t>, int) override {}
  void removeSourceIf(const std::string&, const std::shared_ptr<MixerSource>&) override {}
  void resetMixer() override {}
  int64_t starvedVoices() override { return 0; }
  // Unlike the encoder above, this fails with an error, so no caller gets a null decoder in a
  // successful result.
  Result<std::unique_ptr<VoiceDecoder>> newOpusDecoder(int channels) override;
  void noteLevel(const std::string&, double) override {}

  void updatePTT() override {}
  Result<std::string> RecordPTTKey() override;
  Result<std::string> RecordWarCryKey() override;
  void CancelPTTRecord() override {}

  Status SetMic(const std::string& channel_id, bool on) override;
  void SetMute(bool) override {}
  void SetDeafen(bool) override {}
  void SetUserVolume(const std::string&, double) override {}
  Status StartMicTest() override;
  void StopMicTest() override {}
  // Having no devices is a successful empty list, not an error, so a device list can be shown as
  // empty.
  Result<std::vector<AudioDevice>> InputDevices() override { return std::vector<AudioDevice>{}; }
  Result<std::vector<AudioDevice>> OutputDevices() override { return std::vector<AudioDevice>{}; }
  void SetMicCleaned(bool) override {}

  std::shared_ptr<const Cue> renderedCue(const std::string&) override { return nullptr; }
  void PlayChime(const std::string&) override {}
  void PlaySound(const std::string&) override {}
  void PlayLoop(const std::string&) override {}
  void StopLoop() override {}

  // The three loops return at once, so a task that runs one of them ends right away instead of
  // waiting for a stop.
  void levelLoop() override {}
  void watchAudio() override {}
  void soundLoop() override {}

  Status StartVoiceNote() override;
  Result<VoiceNote> StopVoiceNote() override;
  void CancelVoiceNote() override {}

  Status WarCryArm(const std::string&, const std::vector<std::string>&) override;
  void WarCryDisarm() override {}
  Status WarCrySet(bool on) override;
  bool WarCryKeys(const media::WarCryKeys&) override { return false; }
  void warCrySessionEnded(bool) override {}
  void warCryRearm() override {}
  void onWarCryError(const std::string&, const std::string&) override {}
  void onWarCryIn(const Json&) override {}
  void onWarCryEnded(const Json&) override {}
  void onWarCryTargets(const Json&) override {}

 protected:
  // Protected, so that derived classes can reach the services too.
  EngineServices& s_;
};

// Stands in for the share side in the same way: nothing is remembered, so a watch or camera
// request leaves every later query unchanged.
class AbsentShare : public ShareSide {
 public:
  explicit AbsentShare(EngineServices& services) : s_(services) {}

  // A default state and no tracks, so the engine finds nothing shared or watched to report or
  // send.
  ShareState stateLocked() const override { return {}; }
  ShareTracks tracksLocked() const override { return {}; }
  // False for every key, even one just passed to WatchShare, since that call stores nothing.
  bool hearsLocked(const std::string&) const override { return false; }
  bool watchedLocked(const std::string&) const override { return false; }
  bool previewWaitsLocked() const override { return false; }
  bool camPreviewWaitsLocked() const override { return false; }
  bool soundSenderLocked() const override { return false; }
  void setSoundRateLocked(int64_t, bool) override {}

  void forgetSendersLocked() override {}
  void clearCamerasLocked() override {}
  // False, as for any stream that is not watched; the layer is not kept.
  bool noteWatchLayerLocked(const WatchLayer&) override { return false; }

  void connectionDropped() override {}
  void forceKeyframe(int) override {}
  void forceCamKeyframe() override {}
  void layerKeyframe(int) override {}
  void shareREMB(int, int64_t, TimePoint) override {}
  // Zero, as there is no share or camera whose rate could count.
  int64_t initialRate() override { return 0; }
  void stopShare(bool) override {}
  void stopWatch(bool) override {}
  void syncCameras() override {}
  void attachViewer(const std::string&, std::shared_ptr<rtc::TrackRemote>) override {}
  // No packet is ever taken, since attachViewer makes no viewer that could receive it.
  bool pushVideo(const std::shared_ptr<rtc::TrackRemote>&, const rtc::RtpPacket&) override { return false; }
  void setPatience(Duration) override {}
  void onShareEnded(uint64_t, const Error&) override {}

  // Fails, unlike the device lists of the audio side, so the page can tell a build without capture
  // from a machine with nothing to share.
  Result<std::vector<ShareSource>> ShareSources() override;
  Status StartShare(const std::string&, const std::string&, int, int, bool) override;
  Status SetShareQuality(int, int) override;
  // Stopping does nothing and reports nothing, while SetShareQuality answers with an error because
  // no share can be running.
  void StopShare() override {}
  void SetSharePreview(bool) override {}
  Status StartCamera() override;
  void StopCamera() override {}
  // False even though StartCamera can be called; that call then fails in or out of a channel, with
  // a different text for each.
  bool CameraPresent() override { return false; }
  void WatchShare(const std::string&) override {}
  void WatchStreams(const std::string&, const std::vector<WatchStream>&) override {}
  void StopWatch() override {}
  void SetWatchQuality(int) override {}
  void SetHearAll(bool) override {}
  void SetCameras(const std::vector<std::string>&) override {}
  void RequestKeyframe(const std::string&) override {}
  // The sink is dropped and never called, not even with the empty value that marks a share's end.
  void SetSharePictureSink(std::function<void(std::optional<std::vector<uint8_t>>)>) override {}

 protected:
  EngineServices& s_;
};

// The caller owns the returned side, but the side only refers to the services, so they must be
// destroyed after it.
std::unique_ptr<AudioSide> MakeAbsentAudio(EngineServices& services);
std::unique_ptr<ShareSide> MakeAbsentShare(EngineServices& services);

}  // namespace orvy::media
