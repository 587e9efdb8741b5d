// Leaving a call and the end of a session. A leave with the cue lets the cue play out
// before "VOICE_LEAVE" goes and stops the devices; a quiet leave (before a new join) keeps
// them. The end of a session ends everything the call had: the rejoin, the war cry, the
// share, the camera and watching, the devices unless they stay, the connection, the frame
// keys and the room's budget, then tells the page.
#include "common/log.h"
#include "media/engine/engine.h"

namespace orvy::media {

void Engine::Leave() {
  std::lock_guard join(join_mu_);
  leave(true);
}

bool Engine::leave(bool with_cue) {
  if (Channel().empty()) return false;
  if (with_cue) playLeaveCue();
  (void)send("VOICE_LEAVE", Json::object());
  endSession(!with_cue);
  return true;
}

void Engine::playLeaveCue() {
  audio_->PlayChime("leave");
  if (std::shared_ptr<const Cue> cue = audio_->renderedCue("leave")) {
    sleep(kCueFrame * static_cast<int64_t>(cue->frames()));
  }
}

void Engine::endSession(bool keep_audio) {
  {
    std::lock_guard lock(mu_);
    endRejoinLocked();
    audio_->endCallLocked(keep_audio);
    // No share or camera starts from here on; one starting now stops itself.
    fields_.ending = true;
    ++fields_.ended_calls;
  }
  // While the channel is still set, so that a running share or camera still tells the
  // service and the page as it stops.
  audio_->warCrySessionEnded(false);
  share_->stopShare(false);
  share_->StopCamera();
  share_->stopWatch(false);
  {
    std::lock_guard lock(mu_);
    share_->clearCamerasLocked();
  }
  share_->syncCameras();
  if (!keep_audio) {
    audio_->stopAudio();
    if (Status st = audio_->keepNoteMic(); !st.ok()) {
      Logf("media: the voice message lost its mic as the call ended: %s", st.error().text().c_str());
    }
  }
  std::shared_ptr<rtc::PeerConnection> pc;
  bool studio_was_live = false;
  {
    std::lock_guard lock(mu_);
    pc = std::move(fields_.pc);
    fields_.pc = nullptr;
    fields_.est = nullptr;
    fields_.mic_track = nullptr;
    audio_->dropMicLocked();
    forgetNegotiationLocked();
    fields_.channel_id.clear();
    fields_.ending = false;
    crypt_.Clear();
    studio_was_live = audio_->stateLocked().studio_live;
    audio_->forgetSoundLocked();
    fields_.video_tracks.clear();
    fields_.stale.clear();
  }
  if (pc) {
    (void)pc->Close();
    share_->connectionDropped();
  }
  if (studio_was_live && keep_audio) audio_->restartMic();
  audio_->resetMixer();
  audio_->updatePTT();
  emitMe();
}

void Engine::forgetNegotiationLocked() {
  share_->forgetSendersLocked();
  fields_.remote_set = false;
  fields_.mic_added = false;
  fields_.pending_ice.clear();
  fields_.share_added = 0;
  fields_.told_most = 0;
  fields_.sound_added = false;
  fields_.cam_added = false;
  fields_.layer_wanted.reset();
  fields_.share_told.clear();
  fields_.share_max = 1;
}

void Engine::endRejoinLocked() {
  fields_.rejoining = false;
  ++fields_.rejoin_gen;
  if (fields_.stop_rejoin) fields_.stop_rejoin();
  fields_.stop_rejoin = nullptr;
  stopRetryLocked();
}

void Engine::stopRetryLocked() {
  ++fields_.retry_gen;
  if (fields_.stop_retry) fields_.stop_retry();
  fields_.stop_retry = nullptr;
}

}  // namespace orvy::media
