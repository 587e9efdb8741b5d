// Applying the user's voice settings: the record is stored under mu in one step, and every
// hand-over to the audio side runs after mu is released, in a fixed order.
#include "media/engine/engine.h"

namespace orvy::media {

void Engine::ApplySettings(const VoiceSettings& next) {
  bool devices_changed = false;
  bool studio_changed = false;
  bool in_call = false;
  bool mic_test = false;
  bool cry_key = false;
  {
    std::lock_guard lock(mu_);
    const VoiceSettings& was = fields_.settings;
    devices_changed = next.input_device != was.input_device || next.output_device != was.output_device;
    studio_changed = next.studio != was.studio;
    fields_.settings = next;
    in_call = !fields_.channel_id.empty();
    AudioState audio = audio_->stateLocked();
    mic_test = audio.mic_test;
    // A held war-cry key keeps the gate open only while the key works by holding.
    cry_key = audio.cry_key_held && next.war_cry_mode != "toggle";
  }
  audio_->settingsChanged();
  if (studio_changed) {
    audio_->updateStudio();
    if (in_call) sendState();
  }
  audio_->configureGate(next.mode, next.auto_sensitivity, next.threshold_db);
  audio_->setCryKey(cry_key);
  audio_->setOutput(next.output_volume);
  for (const auto& [user, volume] : next.user_volumes) audio_->setVolume(user, volume);
  audio_->updatePTT();
  if (devices_changed && (in_call || mic_test)) {
    if (Status st = audio_->startAudio(); !st.ok()) emitError(st.error());
  }
}

VoiceSettings Engine::Settings() {
  std::lock_guard lock(mu_);
  return fields_.settings;
}

}  // namespace orvy::media
