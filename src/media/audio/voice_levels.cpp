// Mute, deafen, the users' volumes, the microphone test and the level loop of VoiceAudio.
// mu is held only to read and write the flags; the mixer, the gate, the gateway, the page
// and the cues are called after it is released.
#include "common/log.h"
#include "common/text.h"
#include "media/sides/engine_services.h"
#include "media/audio/level.h"
#include "media/audio/voice_audio.h"

namespace orvy::media {

namespace {

// Strictly above this a stream speaks.
constexpr double kSpeakingDB = -55;

}  // namespace

void VoiceAudio::SetMute(bool on) {
  bool was_muted = false, was_deaf = false, deaf = false, in_call = false;
  {
    std::lock_guard lock(s_.mu());
    was_muted = self_mute_;
    was_deaf = self_deaf_;
    self_mute_ = on;
    if (!on && self_deaf_) self_deaf_ = false;
    deaf = self_deaf_;
    in_call = !s_.fields().channel_id.empty();
  }
  mixer_->setDeaf(deaf);
  gate_.setMuted(on);
  if (on) warCryMuted();
  if (in_call) s_.sendState();
  s_.emitMe();
  if (was_deaf && !deaf) {
    toggleCue("undeafen");
  } else if (on && !was_muted) {
    toggleCue("mute");
  } else if (!on && was_muted) {
    toggleCue("unmute");
  }
}

void VoiceAudio::SetDeafen(bool on) {
  if (on) StopLoop();
  bool was_deaf = false, muted = false, in_call = false;
  {
    std::lock_guard lock(s_.mu());
    was_deaf = self_deaf_;
    self_deaf_ = on;
    if (on) self_mute_ = true;
    muted = self_mute_;
    in_call = !s_.fields().channel_id.empty();
  }
  mixer_->setDeaf(on);
  gate_.setMuted(muted);
  if (muted) warCryMuted();
  if (in_call) s_.sendState();
  s_.emitMe();
  if (on && !was_deaf) {
    toggleCue("deafen");
  } else if (!on && was_deaf) {
    toggleCue("undeafen");
  }
}

void VoiceAudio::SetUserVolume(const std::string& key, double volume) {
  mixer_->setVolume(key, volume);
  std::lock_guard lock(s_.mu());
  s_.fields().settings.user_volumes[key] = volume;
}

Status VoiceAudio::StartMicTest() {
  {
    std::lock_guard lock(s_.mu());
    if (!s_.fields().channel_id.empty()) return Error(kTestInCall);
    mic_test_ = true;
    publishLocked();
  }
  if (Status st = startAudio(); !st.ok()) {
    std::lock_guard lock(s_.mu());
    mic_test_ = false;
    publishLocked();
    return st;
  }
  s_.emitMe();
  return Ok();
}

void VoiceAudio::StopMicTest() {
  bool ran = false, in_call = false;
  {
    std::lock_guard lock(s_.mu());
    ran = mic_test_;
    in_call = !s_.fields().channel_id.empty();
    mic_test_ = false;
    publishLocked();
  }
  if (ran && !in_call) {
    stopAudio();
    if (Status kept = keepNoteMic(); !kept.ok()) {
      Logf("media: the voice message lost its mic: %s", Escape(kept.error().text()).c_str());
    }
  }
  s_.emitMe();
}

void VoiceAudio::levelLoop() {
  {
    // What was published before the loop began, the first tick reads for itself.
    std::lock_guard lock(level_wait_mu_);
    level_wanted_ = false;
  }
  while (s_.pause(kLevelEvery)) {
    if (levelTick()) continue;
    // Outside a call and the mic test there is nothing to measure: it sleeps until either
    // begins, rather than waking eight times a second for nothing.
    std::unique_lock lock(level_wait_mu_);
    if (!level_wanted_ && options_.levels_asleep) options_.levels_asleep();
    // The engine's close wakes it too, and the pause above then ends the loop.
    level_wait_.wait(lock, [this] { return level_wanted_; });
    level_wanted_ = false;
  }
}

void VoiceAudio::wakeLevelLoop() {
  {
    std::lock_guard lock(level_wait_mu_);
    level_wanted_ = true;
  }
  level_wait_.notify_all();
}

bool VoiceAudio::levelTick() {
  bool active = false;
  {
    std::lock_guard lock(s_.mu());
    active = !s_.fields().channel_id.empty() || mic_test_;
  }
  if (!active) {
    s_.noteSpeaking({});
    return false;
  }
  const double threshold = gate_.threshold();
  Json levels = Json::object();
  Json speaking = Json::array();
  std::vector<std::string> keys;
  double peak = kSilenceDB;
  bool open = false;
  {
    std::lock_guard lock(level_mu_);
    for (auto& [key, db] : levels_) {
      levels[key] = db;
      if (db > kSpeakingDB || (key == "me" && mic_open_)) keys.push_back(key);
      db = kSilenceDB;
    }
    if (mic_open_ && !levels_.count("me")) keys.push_back("me");
    peak = mic_peak_;
    open = mic_open_;
    mic_peak_ = kSilenceDB;
    mic_open_ = false;
  }
  for (const std::string& k : keys) speaking.push_back(k);
  s_.emit("voice:levels", Json{{"levels", levels},
                               {"speaking", speaking},
                               {"mic", {{"level", peak}, {"open", open}, {"threshold", threshold}}}});
  s_.noteSpeaking(std::move(keys));
  return true;
}

}  // namespace orvy::media
