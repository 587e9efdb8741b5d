// The received "VOICE_" frames, the offer and its answer, and the candidates both ways.
// HandleFrame runs on the gateway's reader thread without the join lock, so an offer,
// candidates and errors are handled while a join or a leave runs; each takes mu only for
// its snapshot, and an offer checks after applying that its connection is still the
// current one before it changes anything.
#include <algorithm>

#include "common/log.h"
#include "media/engine/engine.h"
#include "media/engine/rtcp_readers.h"
#include "media/engine/voice_signals.h"
#include "rtc/ice_candidate.h"

namespace orvy::media {

struct Engine::DueTracks {
  std::shared_ptr<rtc::LocalRtpTrack> mic;
  std::vector<std::pair<int, std::shared_ptr<rtc::TrackLocal>>> layers;
  std::shared_ptr<rtc::TrackLocal> sound;
  std::shared_ptr<rtc::TrackLocal> camera;
};

void Engine::HandleFrame(const std::string& op, const Json& value) {
  if (op == "VOICE_OFFER") {
    Result<VoiceOffer> offer = DecodeOffer(value);
    if (!offer.ok()) return;
    bool live = false;
    {
      std::lock_guard lock(mu_);
      live = fields_.pc && !fields_.stale.contains(iceUfrag(offer->sdp));
      // Only an offer that will be applied may change what a share sends.
      if (live) fields_.share_max = ShareLayers(offer->share_layers);
    }
    if (live) audio_->tellSound(offer->sound);
    onOffer(offer->sdp);
  } else if (op == "VOICE_ICE") {
    if (Result<rtc::CandidateInit> c = DecodeIce(value); c.ok()) onRemoteICE(*c);
  } else if (op == "VOICE_WATCH") {
    Result<WatchLayer> w = DecodeWatch(value);
    if (!w.ok()) return;
    bool watched = false;
    {
      std::lock_guard lock(mu_);
      watched = share_->noteWatchLayerLocked(*w);
    }
    if (watched) {
      emit("share:layer", Json{{"user_id", w->user_id}, {"layer", w->layer}, {"height", w->height}, {"fps", w->fps},
                               {"limited", w->limited}, {"room_limited", w->room_limited}});
    }
  } else if (op == "VOICE_ERROR") {
    onVoiceError(value);
  } else if (op == "VOICE_MOVED") {
    if (Result<VoiceMove> m = DecodeMove(value); m.ok() && !m->channel_id.empty()) {
      onMoved(m->from_channel_id, m->channel_id);
    }
  } else if (op == "VOICE_REJOIN") {
    if (Result<VoiceMove> m = DecodeMove(value); m.ok()) onRejoin(m->channel_id, m->from_channel_id);
  } else if (op == "VOICE_LAYERS") {
    Result<std::optional<std::vector<bool>>> wanted = DecodeLayers(value);
    if (!wanted.ok() || !*wanted) return;
    std::lock_guard lock(mu_);
    fields_.layer_wanted = std::move(*wanted);
  } else if (op == "VOICE_UPLINK") {
    Result<int64_t> kbps = DecodeUplink(value);
    if (!kbps.ok()) return;
    {
      std::lock_guard lock(mu_);
      audio_->setUplinkLocked(std::max<int64_t>(*kbps, 0));
    }
    Logf("media: the server measures our way up at %lld kbps (0: more than it shows)", static_cast<long long>(*kbps));
  } else if (op == "VOICE_WAR_CRY_IN") {
    audio_->onWarCryIn(value);
  } else if (op == "VOICE_WAR_CRY_ENDED") {
    audio_->onWarCryEnded(value);
  } else if (op == "VOICE_WAR_CRY_TARGETS") {
    audio_->onWarCryTargets(value);
  }
}

void Engine::onVoiceError(const Json& value) {
  VoiceError e = DecodeVoiceError(value);
  if (e.code.starts_with("war_cry_")) {
    audio_->onWarCryError(e.code, e.message);
    return;
  }
  if (e.code == "disconnected" || e.code == "stage_ended") {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      // One disconnect waits per connection: a burst of these plays one leave cue.
      if (!fields_.pc || (!e.channel_id.empty() && e.channel_id != fields_.channel_id)) return;
      if (disconnecting_ == fields_.pc) return;
      disconnecting_ = pc = fields_.pc;
    }
    // The frame is about the call it arrived in: a leave and a join that complete before
    // the task runs must not end the next call.
    go([this, pc = std::move(pc), channel = e.channel_id, code = e.code] { onDisconnected(pc, channel, code); });
    return;
  }
  if (e.code == "stage_full" || e.code == "not_invited") {
    emit("voice:notice", Json{{"code", e.code}, {"message", e.message}});
    return;
  }
  bool sharing = false, rejoining = false, other_room = false;
  uint64_t rejoin_gen = 0;
  {
    std::lock_guard lock(mu_);
    sharing = share_->stateLocked().sharing;
    rejoining = fields_.rejoining;
    rejoin_gen = fields_.rejoin_gen;
    other_room = !e.channel_id.empty() && e.channel_id != fields_.channel_id;
  }
  if (e.code == "missing_permission" && sharing) {
    emitError(Error(e.message));
    share_->stopShare(true);
    return;
  }
  // A late error about a room already left tells the page but ends nothing of this call.
  if (other_room) {
    emitError(Error(e.message));
    return;
  }
  if (rejoining) {
    failRejoinSoon(rejoin_gen);
    return;
  }
  emitError(Error(e.message));
  // The end takes the join lock, as a join or leave under way holds it: on a task, once
  // per connection, and only if the call the error was about is still the current one.
  std::shared_ptr<rtc::PeerConnection> pc;
  std::string channel;
  {
    std::lock_guard lock(mu_);
    pc = fields_.pc;
    channel = fields_.channel_id;
    if (channel.empty() || error_ending_ == pc) return;
    error_ending_ = pc;
  }
  go([this, pc = std::move(pc), channel = std::move(channel)] { endOnError(pc, channel); });
}

void Engine::endOnError(const std::shared_ptr<rtc::PeerConnection>& pc, const std::string& channel) {
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lock(mu_);
    if (error_ending_ == pc) error_ending_.reset();
    if (fields_.pc != pc || fields_.channel_id != channel) return;
  }
  teardown();
}

void Engine::onOffer(const std::string& sdp) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    pc = fields_.pc;
    if (!pc || fields_.stale.contains(iceUfrag(sdp))) return;
  }
  if (Status st = pc->SetRemoteDescription(sdp); !st.ok()) {
    negotiationFailed(pc, st.error());
    return;
  }
  if (options_.offer_applied) options_.offer_applied();
  DueTracks due;
  std::vector<rtc::CandidateInit> queued;
  bool rejoin_ended = false;
  {
    std::lock_guard lock(mu_);
    if (!currentLocked(pc)) return;
    if (fields_.rejoining) {
      endRejoinLocked();
      rejoin_ended = true;
    }
    fields_.remote_set = true;
    queued = std::move(fields_.pending_ice);
    fields_.pending_ice.clear();
    if (!fields_.mic_added) due.mic = fields_.mic_track;
    fields_.mic_added = true;
    ShareTracks tracks = share_->tracksLocked();
    if (share_->stateLocked().sharing && !fields_.share_told.empty()) {
      int target = std::min({fields_.share_max, fields_.told_most, static_cast<int>(tracks.video.size())});
      for (int i = fields_.share_added; i < target; ++i) due.layers.emplace_back(i, tracks.video[i]);
      fields_.share_added = std::max(fields_.share_added, target);
    }
    if (tracks.sound && !fields_.sound_added) {
      due.sound = tracks.sound;
      fields_.sound_added = true;
    }
    if (tracks.camera && !fields_.cam_added) {
      due.camera = tracks.camera;
      fields_.cam_added = true;
    }
  }
  if (rejoin_ended) audio_->warCryRearm();
  for (const rtc::CandidateInit& c : queued) (void)pc->AddIceCandidate(c);
  addDueTracks(pc, due);
  Result<std::string> answer = pc->CreateAnswer();
  Status applied = answer.ok() ? pc->SetLocalDescription(*answer) : Status(answer.error());
  if (!applied.ok()) {
    negotiationFailed(pc, applied.error());
    return;
  }
  (void)send("VOICE_ANSWER", Json{{"sdp", pc->LocalDescription()}});
}

void Engine::addDueTracks(const std::shared_ptr<rtc::PeerConnection>& pc, const DueTracks& due) {
  if (due.mic) {
    if (Result<std::shared_ptr<rtc::RtpSender>> s = pc->AddTrack(due.mic); s.ok()) {
      takeSenderRTCP(*s, MicFeedback((*s)->ssrc(), [this](uint8_t lost) {
                       std::lock_guard lock(mu_);
                       fields_.mic_out_lost = lost;
                       fields_.mic_out_at = UnixNanos();
                     }));
    } else {
      attachFailed(pc, "attach microphone: ", s.error());
    }
  }
  for (const auto& [layer, track] : due.layers) {
    int i = layer;
    if (Result<std::shared_ptr<rtc::RtpSender>> s = pc->AddTrack(track); s.ok()) {
      readSenderRTCP(*s, VideoFeedback([this, i] { share_->layerKeyframe(i); },
                                       [this, i](int64_t bps) { share_->shareREMB(i, bps, now()); }));
    } else {
      attachFailed(pc, "attach screen share: ", s.error());
    }
  }
  if (due.sound) {
    if (Result<std::shared_ptr<rtc::RtpSender>> s = pc->AddTrack(due.sound); s.ok()) {
      readSenderRTCP(*s, nullptr);
    } else {
      attachFailed(pc, "attach stream sound: ", s.error());
    }
  }
  if (due.camera) {
    if (Result<std::shared_ptr<rtc::RtpSender>> s = pc->AddTrack(due.camera); s.ok()) {
      readSenderRTCP(*s, VideoFeedback([this] { camKeys().request(); }, nullptr));
    } else {
      attachFailed(pc, "attach camera: ", s.error());
    }
  }
}

// A track that cannot go on a connection dropped meanwhile (a teardown racing the offer) is
// no news to the page.
void Engine::attachFailed(const std::shared_ptr<rtc::PeerConnection>& pc, const std::string& what, const Error& error) {
  {
    std::lock_guard lock(mu_);
    if (!currentLocked(pc)) return;
  }
  emitError(Error(what + error.text()));
}

void Engine::negotiationFailed(const std::shared_ptr<rtc::PeerConnection>& pc, const Error& error) {
  {
    std::lock_guard lock(mu_);
    if (!currentLocked(pc)) return;
  }
  emitError(Error("voice negotiation: " + error.text()));
}

void Engine::onRemoteICE(const rtc::CandidateInit& candidate) {
  // The frame's decoding refused texts longer than the network stack takes; no more wait
  // here than the stack takes of them either.
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    // Without a connection there is no call for them (a rejoin's comes with its offer).
    if (!fields_.pc) return;
    if (!fields_.remote_set) {
      if (fields_.pending_ice.size() < kMostQueuedIce) fields_.pending_ice.push_back(candidate);
      return;
    }
    pc = fields_.pc;
  }
  if (pc) (void)pc->AddIceCandidate(candidate);
}

}  // namespace orvy::media
