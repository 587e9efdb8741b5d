// A stand-in for the shell's Engine: each call is written down as one line ("Join 7",
// "SetMute true"), and the answers of the calls that answer are set by the test.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "shell/desktop/services.h"

namespace orvy::shell::testing {

// Nothing is joined, played or captured here. Most calls go through Note, which adds a line, and
// then return a value from Answers or a fixed one. Settings, Channel, InputDevices, OutputDevices
// and CameraPresent leave no line, so code may ask them freely without changing what a test
// compares. Beyond the lines, only the settings and the last frame keys are kept.
class FakeEngine final : public Engine {
 public:
  // The answers; a test changes them before the call.
  struct Answers {
    // Answers both Join and JoinAudience.
    Status join = Ok();
    // What Channel reports. Join and Leave do not change it, so a test that needs the engine to be
    // in a channel sets it here.
    std::string channel;
    // Not enough by itself: VoiceFrameKeys also needs its channel to match the one above.
    bool keys_taken = true;
    // Answers the recording of either key, push-to-talk or war cry.
    Result<std::string> chord = std::string("Ctrl + F1");
    Result<std::vector<media::AudioDevice>> inputs = std::vector<media::AudioDevice>{};
    Result<std::vector<media::AudioDevice>> outputs = std::vector<media::AudioDevice>{};
    Result<std::vector<media::ShareSource>> sources = std::vector<media::ShareSource>{};
    Status share = Ok();
    bool war_cry_key = true;
  };

  // Gives a copy taken under the lock, so a test may compare it while other threads still call the
  // engine.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Forgets the lines only; answers, settings and frame keys stay as they are.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // A plain reference that mu_ does not cover, so it must not be changed while another thread may
  // be calling the engine.
  Answers& answers() { return answers_; }
  // The frame keys of the last VoiceFrameKeys call.
  std::map<uint32_t, media::FrameKey> last_keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

  // The hook is dropped, not stored: this engine never tells a state. The same goes for the
  // speaking hook.
  void SetSelfHook(SelfHook) override { Note("SetSelfHook"); }
  void SetSpeakingHook(SpeakingHook) override { Note("SetSpeakingHook"); }
  void ApplySettings(const media::VoiceSettings& s) override {
    // Note takes mu_ itself and the mutex is not recursive, so it has to come before the lock
    // here; the other way round would deadlock. The same order is kept wherever a method also
    // stores something.
    Note("ApplySettings");
    std::lock_guard lock(mu_);
    settings_ = s;
  }
  // Starts from the default settings and follows both ApplySettings and SetUserVolume.
  media::VoiceSettings Settings() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  // The comma runs Note first and then gives the answer, so a refused join is written down as
  // well. Many of the one-line methods below work this way.
  Status Join(const std::string& channel) override { return Note("Join " + channel), answers_.join; }
  Status JoinAudience(const std::string& channel) override { return Note("JoinAudience " + channel), answers_.join; }
  void Leave() override { Note("Leave"); }
  std::string Channel() override { return answers_.channel; }
  void SetHand(bool up) override { Note("SetHand " + B(up)); }
  void Speak(bool on) override { Note("Speak " + B(on)); }
  // The line holds the number of keys, not the keys: two keys for channel 7, epoch 3 and self 1
  // give "VoiceFrameKeys 7 3 1 2". A test that needs the keys reads last_keys.
  bool VoiceFrameKeys(const std::string& channel, uint64_t epoch, uint32_t self,
                      const std::map<uint32_t, media::FrameKey>& keys) override {
    Note("VoiceFrameKeys " + channel + " " + std::to_string(epoch) + " " + std::to_string(self) + " " +
         std::to_string(keys.size()));
    std::lock_guard lock(mu_);
    // Replaces the former keys as a whole, even when the answer below is false.
    keys_ = keys;
    return answers_.keys_taken && channel == answers_.channel;
  }
  void ForgetFrameKeys(const std::string& channel) override { Note("ForgetFrameKeys " + channel); }
  bool SetWarCryKey(uint64_t war_cry, uint32_t generation, const std::string& sender,
                    std::span<const uint8_t> key) override {
    // The key's bytes are written as base64url, so a test can compare them as text.
    Note("SetWarCryKey " + std::to_string(war_cry) + " " + std::to_string(generation) + " " + sender + " " +
         Base64URLEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
    return answers_.war_cry_key;
  }

  Status SetMic(const std::string& channel, bool on) override { return Note("SetMic " + channel + " " + B(on)), Ok(); }
  void SetMute(bool on) override { Note("SetMute " + B(on)); }
  void SetDeafen(bool on) override { Note("SetDeafen " + B(on)); }
  void SetUserVolume(const std::string& user, double volume) override {
    // std::to_string writes six decimals, so a volume of 0.5 reads "0.500000".
    Note("SetUserVolume " + user + " " + std::to_string(volume));
    std::lock_guard lock(mu_);
    // Stored as well, so that Settings shows the new volume.
    settings_.user_volumes[user] = volume;
  }
  Result<std::vector<media::AudioDevice>> InputDevices() override { return answers_.inputs; }
  Result<std::vector<media::AudioDevice>> OutputDevices() override { return answers_.outputs; }
  Result<std::string> RecordPTTKey() override { return Note("RecordPTTKey"), answers_.chord; }
  Result<std::string> RecordWarCryKey() override { return Note("RecordWarCryKey"), answers_.chord; }
  void CancelPTTRecord() override { Note("CancelPTTRecord"); }
  Status StartMicTest() override { return Note("StartMicTest"), Ok(); }
  void StopMicTest() override { Note("StopMicTest"); }
  void SetMicCleaned(bool cleaned) override { Note("SetMicCleaned " + B(cleaned)); }
  void PlayChime(const std::string& name) override { Note("PlayChime " + name); }
  void PlaySound(const std::string& name) override { Note("PlaySound " + name); }
  void PlayLoop(const std::string& name) override { Note("PlayLoop " + name); }
  void StopLoop() override { Note("StopLoop"); }
  Status StartVoiceNote() override { return Note("StartVoiceNote"), Ok(); }
  // Always fails; no field of Answers changes this.
  Result<media::VoiceNote> StopVoiceNote() override { return Note("StopVoiceNote"), Error("no voice message"); }
  void CancelVoiceNote() override { Note("CancelVoiceNote"); }
  Status WarCryArm(const std::string& guild, const std::vector<std::string>& channels) override {
    // Only the number of channels is written, so a test cannot tell from the line which ones they
    // were.
    return Note("WarCryArm " + guild + " " + std::to_string(channels.size())), Ok();
  }
  void WarCryDisarm() override { Note("WarCryDisarm"); }
  Status WarCrySet(bool on) override { return Note("WarCrySet " + B(on)), Ok(); }
  // The key is written as it came, and of the list of keys only its length. The answer is true
  // whatever they hold.
  bool WarCryKeys(const media::WarCryKeys& keys) override {
    Note("WarCryKeys " + std::to_string(keys.war_cry_id) + " " + std::to_string(keys.generation) + " " + keys.key +
         " " + keys.device_id + " " + std::to_string(keys.keys.size()));
    return true;
  }

  // Noted, unlike the device lists, so a test can check that the sources were not asked for.
  Result<std::vector<media::ShareSource>> ShareSources() override { return Note("ShareSources"), answers_.sources; }
  Status StartShare(const std::string& source, const std::string& title, int max_height, int fps,
                    bool sound) override {
    // The title goes in as it is, so one with spaces runs into the fields around it. Source
    // window:1, title Game, 720 lines, 30 fps with sound gives "StartShare window:1 Game 720 30
    // true".
    Note("StartShare " + source + " " + title + " " + std::to_string(max_height) + " " + std::to_string(fps) + " " +
         B(sound));
    return answers_.share;
  }
  Status SetShareQuality(int max_height, int fps) override {
    return Note("SetShareQuality " + std::to_string(max_height) + " " + std::to_string(fps)), Ok();
  }
  void StopShare() override { Note("StopShare"); }
  void SetSharePreview(bool on) override { Note("SetSharePreview " + B(on)); }
  Status StartCamera() override { return Note("StartCamera"), Ok(); }
  void StopCamera() override { Note("StopCamera"); }
  bool CameraPresent() override { return true; }
  void WatchShare(const std::string& user) override { Note("WatchShare " + user); }
  void WatchStreams(const std::string& primary, const std::vector<media::WatchStream>& streams) override {
    // The primary stream comes first, then each stream as key@lines in the order given:
    // "WatchStreams u2 u2@720 u3@360".
    std::string line = "WatchStreams " + primary;
    for (const auto& s : streams) line += " " + s.key + "@" + std::to_string(s.lines);
    Note(line);
  }
  void StopWatch() override { Note("StopWatch"); }
  void SetWatchQuality(int lines) override { Note("SetWatchQuality " + std::to_string(lines)); }
  void SetHearAll(bool on) override { Note("SetHearAll " + B(on)); }
  void SetCameras(const std::vector<std::string>& users) override {
    // An empty list leaves the bare name "SetCameras".
    std::string line = "SetCameras";
    for (const auto& u : users) line += " " + u;
    Note(line);
  }
  void RequestKeyframe(const std::string& key) override { Note("RequestKeyframe " + key); }

 private:
  static std::string B(bool b) { return b ? "true" : "false"; }
  // Locks mu_ for the one push only, so it must not be called by a method that already holds the
  // lock.
  void Note(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }

  std::mutex mu_;  // guards calls_, keys_, settings_
  std::vector<std::string> calls_;
  std::map<uint32_t, media::FrameKey> keys_;
  media::VoiceSettings settings_ = media::DefaultVoiceSettings();
  Answers answers_;
};

}  // namespace orvy::shell::testing
