// The shell's Engine over the run's media engine: each call goes to the engine itself or to
// the side (audio, sharing) that does it.
#include "media/engine/engine.h"
#include "shell/desktop/services.h"

namespace orvy::shell {

namespace {

// In this namespace Engine is the shell's interface and media::Engine the real one. The wrapper
// takes no lock, caches nothing and checks no argument, and results and errors come back
// unchanged, so its thread rules are those of the engine below. A new operation needs a
// declaration in Engine and a forward here.
class MediaEngine final : public Engine {
 public:
  // The engine must not be null: each call goes through e_ without a check.
  explicit MediaEngine(std::shared_ptr<media::Engine> engine) : e_(std::move(engine)) {}

  // The engine may call the hook before this returns, since the self hook hears the current state
  // at once. A hook made by FollowEngine also holds the follower, which lives at least as long as
  // the hook is kept.
  void SetSelfHook(SelfHook hook) override { e_->SetSelfHook(std::move(hook)); }
  void SetSpeakingHook(SpeakingHook hook) override { e_->SetSpeakingHook(std::move(hook)); }

  void ApplySettings(const media::VoiceSettings& settings) override { e_->ApplySettings(settings); }
  // A copy: changing it does nothing to the engine until it is handed to ApplySettings.
  media::VoiceSettings Settings() override { return e_->Settings(); }

  Status Join(const std::string& channel) override { return e_->Join(channel); }
  Status JoinAudience(const std::string& channel) override { return e_->JoinAudience(channel); }
  void Leave() override { e_->Leave(); }
  std::string Channel() override { return e_->Channel(); }
  void SetHand(bool up) override { e_->SetHand(up); }
  void Speak(bool on) override { e_->Speak(on); }
  // The channel travels with the keys, so a set that arrives after the user has moved from call A
  // to call B is answered with false.
  bool VoiceFrameKeys(const std::string& channel, uint64_t epoch, uint32_t self,
                      const std::map<uint32_t, media::FrameKey>& keys) override {
    return e_->VoiceFrameKeys(channel, epoch, self, keys);
  }
  void ForgetFrameKeys(const std::string& channel) override { e_->ForgetFrameKeys(channel); }
  // Goes to the engine's cipher, not to a side. The span is only a view and no copy is made here,
  // so the key's bytes must stay valid until the call returns.
  bool SetWarCryKey(uint64_t war_cry, uint32_t generation, const std::string& sender,
                    std::span<const uint8_t> key) override {
    return e_->crypt().SetWarCryKey(war_cry, generation, sender, key);
  }

  Status SetMic(const std::string& channel, bool on) override { return audio().SetMic(channel, on); }
  void SetMute(bool on) override { audio().SetMute(on); }
  void SetDeafen(bool on) override { audio().SetDeafen(on); }
  void SetUserVolume(const std::string& user, double volume) override { audio().SetUserVolume(user, volume); }
  Result<std::vector<media::AudioDevice>> InputDevices() override { return audio().InputDevices(); }
  Result<std::vector<media::AudioDevice>> OutputDevices() override { return audio().OutputDevices(); }
  // The error is passed on whole, so a caller can still tell input_permission from other failures.
  Result<std::string> RecordPTTKey() override { return audio().RecordPTTKey(); }
  Result<std::string> RecordWarCryKey() override { return audio().RecordWarCryKey(); }
  void CancelPTTRecord() override { audio().CancelPTTRecord(); }
  // Starts and stops are not paired up here: a stop without a start reaches the audio side like
  // any other call.
  Status StartMicTest() override { return audio().StartMicTest(); }
  void StopMicTest() override { audio().StopMicTest(); }
  void SetMicCleaned(bool cleaned) override { audio().SetMicCleaned(cleaned); }
  void PlayChime(const std::string& name) override { audio().PlayChime(name); }
  void PlaySound(const std::string& name) override { audio().PlaySound(name); }
  void PlayLoop(const std::string& name) override { audio().PlayLoop(name); }
  void StopLoop() override { audio().StopLoop(); }
  Status StartVoiceNote() override { return audio().StartVoiceNote(); }
  Result<media::VoiceNote> StopVoiceNote() override { return audio().StopVoiceNote(); }
  void CancelVoiceNote() override { audio().CancelVoiceNote(); }
  Status WarCryArm(const std::string& guild, const std::vector<std::string>& channels) override {
    return audio().WarCryArm(guild, channels);
  }
  void WarCryDisarm() override { audio().WarCryDisarm(); }
  Status WarCrySet(bool on) override { return audio().WarCrySet(on); }
  // Not the same route as SetWarCryKey: these go to the audio side, that one to the cipher.
  bool WarCryKeys(const media::WarCryKeys& keys) override { return audio().WarCryKeys(keys); }

  Result<std::vector<media::ShareSource>> ShareSources() override { return share().ShareSources(); }
  // The height comes before the frame rate, as in SetShareQuality. Both are int, so 30, 1080 in
  // place of 1080, 30 would compile without a word.
  Status StartShare(const std::string& source, const std::string& title, int max_height, int fps,
                    bool sound) override {
    return share().StartShare(source, title, max_height, fps, sound);
  }
  Status SetShareQuality(int max_height, int fps) override { return share().SetShareQuality(max_height, fps); }
  void StopShare() override { share().StopShare(); }
  void SetSharePreview(bool on) override { share().SetSharePreview(on); }
  Status StartCamera() override { return share().StartCamera(); }
  void StopCamera() override { share().StopCamera(); }
  bool CameraPresent() override { return share().CameraPresent(); }
  void WatchShare(const std::string& user) override { share().WatchShare(user); }
  void WatchStreams(const std::string& primary, const std::vector<media::WatchStream>& streams) override {
    share().WatchStreams(primary, streams);
  }
  void StopWatch() override { share().StopWatch(); }
  void SetWatchQuality(int lines) override { share().SetWatchQuality(lines); }
  void SetHearAll(bool on) override { share().SetHearAll(on); }
  void SetCameras(const std::vector<std::string>& users) override { share().SetCameras(users); }
  void RequestKeyframe(const std::string& key) override { share().RequestKeyframe(key); }

 private:
  // Asked of the engine on each call and not stored; the reference belongs to the engine and must
  // not outlive it.
  media::AudioSide& audio() { return e_->audio(); }
  media::ShareSide& share() { return e_->share(); }

  // Shared ownership keeps the engine alive as long as this wrapper. The pointer is const and
  // never reseated, so threads can read it without a lock.
  const std::shared_ptr<media::Engine> e_;
};

}  // namespace

// The class is local to this file, so this is how others obtain one. Two wrappers of one engine
// share its state, hooks included.
std::shared_ptr<Engine> EngineOf(std::shared_ptr<media::Engine> engine) {
  return std::make_shared<MediaEngine>(std::move(engine));
}

}  // namespace orvy::shell
