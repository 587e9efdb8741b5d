// The subsystems App owns but that live in their own folders, as the shell sees them. Until a
// subsystem arrives its least form stands in: present, answering every call, doing nothing
// the user could notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/result.h"
#include "internal/qeltanalytics/qeltanalytics.h"
#include "media/base/engine_values.h"
#include "media/sealing/frame_cipher.h"
#include "media/base/voice_settings.h"
#include "shell/desktop/activity.h"

namespace orvy::media {
class Engine;
}

namespace orvy::shell {

// What the page's consent switches show: whether an app key is built in, whether the user
// has still to choose, and the two switches in force.
struct AnalyticsChoice {
  bool available = false;
  bool ask = false;
  bool usage = false;
  bool diagnostics = false;
};

// The analytics and crash-report client. Every method is safe from any thread.
class Analytics {
 public:
  virtual ~Analytics() = default;
  // true: the user is back (a session starts when none runs); false: marks when the user
  // went idle, keeping an earlier mark.
  virtual void SetActive(bool active) = 0;
  virtual void Event(const std::string& name, const nlohmann::ordered_json& properties) = 0;
  // Levels 0 debug, 1 info, 2 warn, 3 error, 4 fatal.
  virtual void Log(int level, const std::string& line, const nlohmann::ordered_json& properties) = 0;
  // Once: ends the session with one last delivery of at most 2 s; later calls do nothing.
  virtual void Close() = 0;

  // ---- The page's side: its consent switches and its own copy of the client.
  virtual AnalyticsChoice Choice() = 0;
  virtual void SetConsent(bool usage, bool diagnostics) = 0;
  // The items of the page's copy of the client, a JSON list; only a list that does not
  // decode is an error.
  virtual Status Forward(const std::string& items) = 0;
  // What the page's copy runs with: {"release", "key", "plan"}, and "test": "1" when the
  // test items were asked for.
  virtual nlohmann::ordered_json PageStart() = 0;
  // A diagnostics share on the caller's thread; an off client refuses it with "off".
  virtual qeltanalytics::ShareResult Share(const qeltanalytics::Shared&, CancelPtr,
                                           std::chrono::steady_clock::time_point) {
    return {{}, qeltanalytics::ShareError{"off", 0, std::nullopt}};
  }
};

// The client of this build (analytics.h), the environment read through getenv.
std::shared_ptr<Analytics> StartAnalytics(const std::function<const char*(const char*)>& getenv);

class Follower;

// The desktop integration that watches the system: presence and running game (started once
// when App is built) and the voice follower (told of every change of the main window).
class Watchers {
 public:
  virtual ~Watchers() = default;
  virtual void Start() = 0;
  virtual void WindowChanged() = 0;
  // A token for the game watcher: look again now, without waiting for its tick.
  virtual void WakeActivity() {}
  // Ends the presence and game watchers and waits for them (App is going). Idempotent.
  virtual void Stop() {}
};

// This build's: Start starts the follower's thread and the presence and game watchers; each
// window change wakes the follower.
std::unique_ptr<Watchers> DesktopWatchers(std::shared_ptr<Follower> follower, ActivityDeps activity);

// The media engine as the shell's page operations and desktop integration use it: calls,
// frame keys, the audio side (microphone, devices, keys, cues, voice notes, the war cry) and
// the share side (screen share, camera, watching). Every method may be called from any
// thread; the failures are the engine's own.
class Engine {
 public:
  using SelfHook = std::function<void(const media::Self&)>;
  using SpeakingHook = std::function<void(const std::vector<std::string>&)>;

  virtual ~Engine() = default;

  // ---- The voice follower's hooks: the self hook hears the current state at once and
  // then every change, the speaking hook every change of the speaking streams. They run
  // under the engine's hook lock and must not set hooks again.
  virtual void SetSelfHook(SelfHook hook) = 0;
  virtual void SetSpeakingHook(SpeakingHook hook) = 0;

  // ---- Settings
  virtual void ApplySettings(const media::VoiceSettings& settings) = 0;
  virtual media::VoiceSettings Settings() = 0;

  // ---- Calls and their keys
  virtual Status Join(const std::string& channel) = 0;
  virtual Status JoinAudience(const std::string& channel) = 0;
  virtual void Leave() = 0;
  // "" when not in a call.
  virtual std::string Channel() = 0;
  virtual void SetHand(bool up) = 0;
  virtual void Speak(bool on) = 0;
  // false when the channel is not the current call's.
  virtual bool VoiceFrameKeys(const std::string& channel, uint64_t epoch, uint32_t self,
                              const std::map<uint32_t, media::FrameKey>& keys) = 0;
  virtual void ForgetFrameKeys(const std::string& channel) = 0;
  // A received war-cry key for the frame cipher; false when it is not taken.
  virtual bool SetWarCryKey(uint64_t war_cry, uint32_t generation, const std::string& sender,
                            std::span<const uint8_t> key) = 0;

  // ---- Audio
  virtual Status SetMic(const std::string& channel, bool on) = 0;
  virtual void SetMute(bool on) = 0;
  virtual void SetDeafen(bool on) = 0;
  virtual void SetUserVolume(const std::string& user, double volume) = 0;
  virtual Result<std::vector<media::AudioDevice>> InputDevices() = 0;
  virtual Result<std::vector<media::AudioDevice>> OutputDevices() = 0;
  // ErrorKind::input_permission while the system withholds the keys.
  virtual Result<std::string> RecordPTTKey() = 0;
  virtual Result<std::string> RecordWarCryKey() = 0;
  virtual void CancelPTTRecord() = 0;
  virtual Status StartMicTest() = 0;
  virtual void StopMicTest() = 0;
  virtual void SetMicCleaned(bool cleaned) = 0;
  virtual void PlayChime(const std::string& name) = 0;
  virtual void PlaySound(const std::string& name) = 0;
  virtual void PlayLoop(const std::string& name) = 0;
  virtual void StopLoop() = 0;
  virtual Status StartVoiceNote() = 0;
  virtual Result<media::VoiceNote> StopVoiceNote() = 0;
  virtual void CancelVoiceNote() = 0;
  virtual Status WarCryArm(const std::string& guild, const std::vector<std::string>& channels) = 0;
  virtual void WarCryDisarm() = 0;
  virtual Status WarCrySet(bool on) = 0;
  virtual bool WarCryKeys(const media::WarCryKeys& keys) = 0;

  // ---- Sharing, the camera and watching. ShareSources and StartShare fail with
  // ErrorKind::screen_permission while the system withholds the right.
  virtual Result<std::vector<media::ShareSource>> ShareSources() = 0;
  virtual Status StartShare(const std::string& source, const std::string& title, int max_height, int fps,
                            bool sound) = 0;
  virtual Status SetShareQuality(int max_height, int fps) = 0;
  virtual void StopShare() = 0;
  virtual void SetSharePreview(bool on) = 0;
  virtual Status StartCamera() = 0;
  virtual void StopCamera() = 0;
  virtual bool CameraPresent() = 0;
  virtual void WatchShare(const std::string& user) = 0;
  virtual void WatchStreams(const std::string& primary, const std::vector<media::WatchStream>& streams) = 0;
  virtual void StopWatch() = 0;
  virtual void SetWatchQuality(int lines) = 0;
  virtual void SetHearAll(bool on) = 0;
  virtual void SetCameras(const std::vector<std::string>& users) = 0;
  virtual void RequestKeyframe(const std::string& key) = 0;
};

// The shell's view of the run's media engine; it holds the engine.
std::shared_ptr<Engine> EngineOf(std::shared_ptr<media::Engine> engine);

}  // namespace orvy::shell
