// Rejoins, moves and the loss of a call. A rejoin replaces the connection and repeats
// "VOICE_JOIN" until the service offers on the new one, retrying after 1 s doubling to
// 16 s and giving up after 90 s; the gateway's READY restarts the wait and the attempt. A
// move keeps the connection. A disconnect announced by the service ends the call after
// the leave cue.
//
// Every timer carries the generation that was current when it was set and acts only while
// that generation is, so a stopped or superseded timer that fires anyway is harmless. The
// cue waits of the give-up and of a disconnect hold no lock; their end of the session takes
// the join lock and checks again that nothing moved on meanwhile.
#include <algorithm>
#include <utility>

#include "media/engine/engine.h"
#include "media/engine/voice_signals.h"

namespace orvy::media {

namespace {

constexpr Duration kGiveUp = std::chrono::seconds(90);
constexpr Duration kFirstRetry = std::chrono::seconds(1);
constexpr Duration kRetryCap = std::chrono::seconds(16);

}  // namespace

bool Engine::dropConnection(uint64_t rejoin_gen) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    // A join or another rejoin that came meanwhile owns what is current now.
    if (!fields_.rejoining || fields_.rejoin_gen != rejoin_gen) return false;
    pc = std::move(fields_.pc);
    fields_.pc = nullptr;
    fields_.est = nullptr;
    fields_.remote_set = false;
    fields_.pending_ice.clear();
    fields_.mic_added = false;
    fields_.sound_added = false;
    fields_.cam_added = false;
    fields_.layer_wanted.reset();
    fields_.share_added = 0;
    // The next offer adds as many share layers as were last told.
    fields_.told_most = static_cast<int>(fields_.share_told.size());
    fields_.video_tracks.clear();
  }
  share_->connectionDropped();
  {
    std::lock_guard lock(mu_);
    fields_.mic_out_at = 0;
  }
  if (!pc) return true;
  // The service may still offer for the dropped connection; its fragment marks those.
  if (std::string ufrag = iceUfrag(pc->RemoteDescription()); !ufrag.empty()) {
    std::lock_guard lock(mu_);
    fields_.stale.insert(std::move(ufrag));
  }
  (void)pc->Close();
  return true;
}

bool Engine::rejoin(const std::string& from, const std::string& to) {
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (fields_.channel_id.empty() || fields_.channel_id != from) return false;
    fields_.rejoining = true;
    gen = ++fields_.rejoin_gen;
    if (fields_.stop_rejoin) fields_.stop_rejoin();
    // On a task: the give-up waits for the leave cue on the clock whose timer fires it.
    fields_.stop_rejoin = after(kGiveUp, [this, gen] { failRejoinSoon(gen); });
    fields_.retry_wait = kFirstRetry;
    // The page brings the new room's keys.
    if (to != from) crypt_.Clear();
    fields_.channel_id = to;
  }
  audio_->warCrySessionEnded(true);
  joinAgain(gen);
  emitMe();
  return true;
}

void Engine::joinAgain(uint64_t gen) {
  if (!dropConnection(gen)) return;
  Result<VoiceConnection> conn = newConnection();
  bool sharing = false;
  std::shared_ptr<rtc::PeerConnection> replaced;
  {
    std::unique_lock lock(mu_);
    if (!fields_.rejoining || fields_.rejoin_gen != gen) {
      lock.unlock();
      if (conn.ok()) (void)conn->pc->Close();
      return;
    }
    if (conn.ok()) {
      // Another replacement that ran meanwhile (a READY during a rejoin's own) built one
      // too; the newer stands.
      replaced = std::exchange(fields_.pc, conn->pc);
      fields_.est = conn->est;
      sharing = share_->stateLocked().sharing;
    }
  }
  if (replaced) (void)replaced->Close();
  if (!conn.ok()) {
    emitError(Error("voice connection: " + conn.error().text()));
    failRejoinSoon(gen);
    return;
  }
  if (sharing) conn->est->Reset(share_->initialRate());
  askJoin();
}

void Engine::askJoin() {
  std::string channel;
  bool rejoining = false;
  std::function<bool()> ready;
  {
    std::lock_guard lock(mu_);
    stopRetryLocked();
    channel = fields_.channel_id;
    rejoining = fields_.rejoining;
    ready = fields_.gateway_ready;
  }
  // Without a gateway no timer runs: its next READY continues the rejoin (Reconnected).
  // The engine's timers end with Close, but an attempt whose timer fired just before may
  // run after it, when the gateway is going away.
  if (!rejoining || closed() || !ready()) return;
  if (!send("VOICE_JOIN", Json{{"channel_id", channel}}).ok()) return;
  sendState();
  std::lock_guard lock(mu_);
  if (!fields_.rejoining) return;
  stopRetryLocked();
  const uint64_t gen = ++fields_.retry_gen;
  // The attempt writes to the gateway, which may take long: never on the timer thread,
  // which every other timer of the engine waits for.
  fields_.stop_retry = after(fields_.retry_wait, [this, gen] { go([this, gen] { retry(gen); }); });
}

void Engine::retry(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (gen != fields_.retry_gen || !fields_.rejoining) return;
    fields_.retry_wait = std::min<Duration>(fields_.retry_wait * 2, kRetryCap);
  }
  askJoin();
}

void Engine::rejoinFailed(uint64_t gen) {
  std::string channel;
  {
    std::lock_guard lock(mu_);
    if (!fields_.rejoining || gen != fields_.rejoin_gen) return;
    channel = fields_.channel_id;
  }
  playLeaveCue();
  {
    std::lock_guard join(join_mu_);
    {
      std::lock_guard lock(mu_);
      if (!fields_.rejoining || gen != fields_.rejoin_gen) return;
    }
    // The gateway is usually what failed: no "VOICE_LEAVE".
    teardown();
  }
  emit("voice:disconnected", Json{{"channel_id", channel}});
}

void Engine::failRejoinSoon(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (!fields_.rejoining || gen != fields_.rejoin_gen || failing_rejoin_ == gen) return;
    failing_rejoin_ = gen;
  }
  go([this, gen] { rejoinFailed(gen); });
}

void Engine::onRejoin(const std::string& channel_id, const std::string& from_channel_id) {
  if (channel_id.empty() || channel_id == "0") return;
  const std::string from = from_channel_id.empty() ? channel_id : from_channel_id;
  if (!rejoin(from, channel_id)) return;
  if (from == channel_id) return;
  audio_->PlayChime("join");
  emit("voice:moved", Json{{"channel_id", channel_id}});
}

void Engine::onMoved(const std::string& from_channel_id, const std::string& channel_id) {
  {
    std::lock_guard lock(mu_);
    const bool applies = !fields_.channel_id.empty() &&
                         (from_channel_id.empty() || from_channel_id == fields_.channel_id);
    if (!applies) return;
    if (channel_id != fields_.channel_id) crypt_.Clear();
    fields_.channel_id = channel_id;
  }
  audio_->PlayChime("join");
  emitMe();
  emit("voice:moved", Json{{"channel_id", channel_id}});
}

void Engine::onDisconnected(const std::shared_ptr<rtc::PeerConnection>& pc, const std::string& channel_id,
                            const std::string& code) {
  if (options_.disconnect_heard) options_.disconnect_heard();
  // Whatever comes of it, the next disconnect of this connection may wait again.
  struct Done {
    Engine& e;
    const std::shared_ptr<rtc::PeerConnection>& pc;
    ~Done() {
      std::lock_guard lock(e.mu_);
      if (e.disconnecting_ == pc) e.disconnecting_ = nullptr;
    }
  } done{*this, pc};
  {
    std::lock_guard lock(mu_);
    if (fields_.pc != pc || (!channel_id.empty() && channel_id != fields_.channel_id)) return;
  }
  playLeaveCue();
  std::string channel;
  {
    std::lock_guard join(join_mu_);
    {
      std::lock_guard lock(mu_);
      if (fields_.pc != pc) return;
      channel = fields_.channel_id;
    }
    teardown();
  }
  emit("voice:disconnected", Json{{"channel_id", channel}, {"code", code}});
}

void Engine::Reconnected() {
  bool rejoining = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    rejoining = fields_.rejoining;
    gen = fields_.rejoin_gen;
    if (rejoining) fields_.retry_wait = kFirstRetry;
  }
  if (rejoining) joinAgain(gen);
}

void Engine::Restarting() {
  std::string channel;
  {
    std::lock_guard lock(mu_);
    if (fields_.rejoining) return;
    channel = fields_.channel_id;
  }
  if (!channel.empty()) rejoin(channel, channel);
}

}  // namespace orvy::media
