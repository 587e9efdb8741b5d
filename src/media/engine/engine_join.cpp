// Joining a call, the call's frame keys, and the connection each join or rejoin builds.
// A join quietly leaves any earlier call (keeping the devices), builds the connection and
// the microphone track, brings the devices to what the new call needs and tells the
// service; the media server then offers (engine_signal.cpp).
#include "common/log.h"
#include "media/engine/engine.h"
#include "rtc/track_local.h"

namespace orvy::media {

namespace {

// Opus at 48 kHz in stereo without format parameters, as the server expects our voice.
Result<std::shared_ptr<rtc::LocalRtpTrack>> MicTrack() {
  rtc::CodecCapability opus;
  opus.mime_type = "audio/opus";
  opus.clock_rate = 48000;
  opus.channels = 2;
  return rtc::LocalRtpTrack::Create(std::move(opus), "audio", "mic");
}

}  // namespace

Status Engine::Join(const std::string& channel_id) { return join(channel_id, true, false); }

Status Engine::JoinAudience(const std::string& channel_id) { return join(channel_id, false, true); }

Status Engine::join(const std::string& channel_id, bool mic_on, bool unsealed) {
  std::lock_guard join(join_mu_);
  const bool left = leave(false);
  const bool running = left && audio_->audioRunning();
  bool was_on = false;
  {
    std::lock_guard lock(mu_);
    was_on = audio_->stateLocked().mic_on;
  }

  Result<std::shared_ptr<OpusEncoder>> encoder = audio_->newOpusEncoder(0);
  Result<std::shared_ptr<rtc::LocalRtpTrack>> track =
      encoder.ok() ? MicTrack() : Result<std::shared_ptr<rtc::LocalRtpTrack>>(encoder.error());
  Result<VoiceConnection> conn = track.ok() ? newConnection() : Result<VoiceConnection>(track.error());
  if (!conn.ok()) {
    if (left) audio_->stopAudio();
    return conn.error();
  }

  {
    std::lock_guard lock(mu_);
    fields_.pc = conn->pc;
    fields_.est = conn->est;
    audio_->beginCallLocked(*track, *encoder, mic_on);
    fields_.mic_track = *track;
    fields_.channel_id = channel_id;
    forgetNegotiationLocked();
    share_->clearCamerasLocked();
    crypt_.SetPlain(unsealed);
  }

  Status devices = Ok();
  if (running) {
    if (was_on && !mic_on) audio_->closeMic();
    if (!was_on && mic_on) devices = audio_->openMic();
  } else {
    devices = audio_->startAudio();
  }
  if (!devices.ok()) {
    teardown();
    return devices;
  }

  bool self_mute = false;
  {
    std::lock_guard lock(mu_);
    self_mute = audio_->stateLocked().self_mute;
  }
  audio_->setGateMuted(self_mute);
  audio_->updatePTT();
  if (Status st = audio_->keepNoteMic(); !st.ok()) {
    Logf("media: the voice message lost its mic as the call began: %s", st.error().text().c_str());
  }

  if (Status st = send("VOICE_JOIN", Json{{"channel_id", channel_id}}); !st.ok()) {
    teardown();
    return st;
  }
  audio_->PlayChime("join");
  emitMe();
  return Ok();
}

bool Engine::VoiceFrameKeys(const std::string& channel_id, uint64_t epoch, uint32_t self,
                            const std::map<uint32_t, FrameKey>& keys) {
  bool matched = false;
  bool was_ready = true;
  {
    std::lock_guard lock(mu_);
    matched = !channel_id.empty() && channel_id == fields_.channel_id;
    if (matched) {
      was_ready = crypt_.Ready();
      crypt_.SetKeys(epoch, self, keys);
    }
  }
  if (!matched) return false;
  emitMe();
  // Receivers can open the video as soon as sealing begins.
  if (!was_ready) {
    for (int layer = 0; layer < 3; ++layer) shareKeys(layer).request();
    camKeys().request();
  }
  return true;
}

void Engine::ForgetFrameKeys(const std::string& channel_id) {
  {
    std::lock_guard lock(mu_);
    if (channel_id.empty() || channel_id != fields_.channel_id) return;
    crypt_.Clear();
  }
  emitMe();
}

// ---- The connection

Result<VoiceConnection> Engine::newConnection() {
  std::shared_ptr<rtc::GlibLoop> loop;
  {
    std::lock_guard lock(loop_mu_);
    if (!loop_) loop_ = options_.loop ? options_.loop : rtc::GlibLoop::Start("voice-net");
    loop = loop_;
  }
  Result<VoiceConnection> conn = newVoicePeerConnection(loop, options_.network, options_.no_parity);
  if (!conn.ok()) return conn.error();
  std::weak_ptr<rtc::PeerConnection> weak = conn->pc;
  // The network loop that gathers them serves every connection: the gateway's write, which
  // may take long, happens on a task, one at a time and in order.
  conn->pc->OnIceCandidate([this, weak](const std::optional<rtc::CandidateInit>& c) {
    if (!c || c->candidate.empty()) return;
    {
      std::lock_guard lock(mu_);
      if (!currentLocked(weak.lock())) return;
      ice_out_.emplace_back(weak, LocalCandidateValue(*c));
      if (ice_out_sending_) return;
      ice_out_sending_ = true;
    }
    go([this] { sendLocalCandidates(); });
  });
  conn->pc->OnTrack([this, weak](std::shared_ptr<rtc::TrackRemote> track, std::shared_ptr<rtc::RtpReceiver>) {
    {
      std::lock_guard lock(mu_);
      if (!currentLocked(weak.lock())) return;
    }
    onRemoteTrack(std::move(track));
  });
  conn->pc->OnConnectionStateChange([this, weak](rtc::PeerConnectionState state) { onConnectionState(weak, state); });
  return conn;
}

void Engine::sendLocalCandidates() {
  for (;;) {
    std::pair<std::weak_ptr<rtc::PeerConnection>, Json> next;
    {
      std::lock_guard lock(mu_);
      // Only the current connection's go out; a dropped one's are forgotten.
      while (!ice_out_.empty() && !currentLocked(ice_out_.front().first.lock())) ice_out_.pop_front();
      if (ice_out_.empty()) {
        ice_out_sending_ = false;
        return;
      }
      next = std::move(ice_out_.front());
      ice_out_.pop_front();
    }
    (void)send("VOICE_ICE", next.second);
  }
}

void Engine::onConnectionState(const std::weak_ptr<rtc::PeerConnection>& weak, rtc::PeerConnectionState state) {
  if (state != rtc::PeerConnectionState::failed) return;
  {
    std::lock_guard lock(mu_);
    if (!currentLocked(weak.lock())) return;
  }
  go([this, weak] {
    std::lock_guard join(join_mu_);
    {
      std::lock_guard lock(mu_);
      if (!currentLocked(weak.lock())) return;
    }
    emitError(Error("voice connection failed"));
    leave(true);
  });
}

}  // namespace orvy::media
