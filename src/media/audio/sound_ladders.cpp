/*
 * Turns an offer's budget, the uplink measure and the congestion seen during a call into the rates
 * of voice, studio sound and a share's sound. tellSound sets the tops of the ladders; the loop's
 * step sets their ceilings and moves them. Both then publish through applySoundLocked, still under
 * the engine's lock. Notices to the rest of the engine go out after that lock is released.
 */
#include "media/audio/sound_ladders.h"

#include <algorithm>

#include "common/log.h"

namespace orvy::media {

SoundLadders::SoundLadders(EngineServices& services) : s_(services) { forgetSoundLocked(); }

void SoundLadders::forgetSoundLocked() {
  sound_ = Sound{};
  voice_ = SoundRate("the voice", 64000);
  studio_ = SoundRate("studio sound", 128000);
  share_sound_ = SoundRate("the share's sound", 128000);
  uplink_kbps_ = -1;
  studio_live_ = false;
  mic_bps_ = 0;
  studio_bps_ = 0;
  mic_no_fec_ = false;
}

void SoundLadders::applySoundLocked() {
  mic_bps_ = voice_.now();
  studio_bps_ = studio_.now();
  mic_no_fec_ = sound_.no_fec;
  if (s_.share().soundSenderLocked()) s_.share().setSoundRateLocked(share_sound_.now(), !sound_.no_fec);
}

int64_t SoundLadders::soundCeilingsLocked(const bwe::Snapshot& snapshot) {
  if (uplink_kbps_ < 0) {
    for (SoundRate* r : {&voice_, &studio_, &share_sound_}) r->setCeiling(SoundRate::kNotReported);
  } else if (uplink_kbps_ == 0) {
    for (SoundRate* r : {&voice_, &studio_, &share_sound_}) r->setCeiling(SoundRate::kNoCeiling);
  } else {
    // A quarter of the uplink for sound; the share's sound gets what the microphone leaves.
    int64_t budget = uplink_kbps_ * 1000 / 4;
    // The rate of the microphone ladder in use, read before the new ceilings are set. An uplink of
    // 1000 kbps gives a budget of 250000; a voice at 64000 leaves the share 186000 less the
    // margin.
    int64_t mic = studio_live_ ? studio_.now() : voice_.now();
    auto fit = [](SoundRate& r, int64_t within) {
      int64_t rung = rungWithin(within);
      // When no rung fits, the ceiling is the ladder's floor rather than 0.
      r.setCeiling(rung == 0 ? r.floor() : rung);
    };
    fit(voice_, budget);
    fit(studio_, budget);
    fit(share_sound_, budget - mic - kRungMargin);
  }
  // Climbs are held to the estimate only while a share runs and a target is known; a target of
  // 2000000 with 1700000 acknowledged leaves 300000.
  if (!s_.share().stateLocked().sharing || snapshot.Target <= 0) return kUnlimited;
  return std::max<int64_t>(snapshot.Target - snapshot.Acked, 0);
}

void SoundLadders::tellSound(const Sound& sound) {
  bool changed = false;
  bool studio_setting = false;
  {
    std::lock_guard lock(s_.mu());
    changed = !(sound == sound_);
    sound_ = sound;
    voice_.setTop(sound.voice_kbps);
    studio_.setTop(sound.studio_kbps);
    share_sound_.setTop(sound.share_sound_kbps);
    applySoundLocked();
    // Copied under the lock for use after it is released.
    studio_setting = s_.fields().settings.studio;
  }
  if (!changed) return;
  Logf("media: here a voice goes out at up to %lld kbps, a share's sound at %lld, studio sound at %lld",
       static_cast<long long>(sound.voice_kbps), static_cast<long long>(sound.share_sound_kbps),
       static_cast<long long>(sound.studio_kbps));
  s_.audio().updateStudio();
  if (studio_setting) s_.sendState();
  s_.emitMe();
}

void SoundLadders::soundLoop() {
  while (s_.pause(kEvery)) step();
}

void SoundLadders::step() {
  int lost = 0;
  int64_t report_at = 0;
  bool in_call = false;
  {
    std::lock_guard lock(s_.mu());
    const CallFields& f = s_.fields();
    in_call = !f.channel_id.empty() && f.est;
    lost = f.mic_out_lost;
    report_at = f.mic_out_at;
  }
  std::optional<bwe::Snapshot> snapshot = in_call ? s_.estimate() : std::nullopt;
  if (!snapshot) {
    // Outside a call, or without an estimate, the congestion memory is dropped so that old counts
    // are not compared with later ones.
    seen_.reset();
    return;
  }
  const bool congested = seen_.congested(lost, report_at, *snapshot);
  const char* uplink = congested ? "congests" : "is calm";
  bool studio_moved = false;
  bool studio_live = false;
  {
    std::lock_guard lock(s_.mu());
    const int64_t studio_before = studio_.now();
    int64_t headroom = soundCeilingsLocked(*snapshot);
    studio_live = studio_live_;
    const bool live[] = {!studio_live_, studio_live_, s_.share().soundSenderLocked()};
    // The order is the priority for headroom: of 300000, a voice climbing from 64000 to 96000
    // leaves 268000 for the ladders after it.
    SoundRate* ladders[] = {&voice_, &studio_, &share_sound_};
    const TimePoint at = s_.now();
    for (int i = 0; i < 3; ++i) {
      SoundRate& r = *ladders[i];
      const int64_t before = r.now();
      // tick stands first so that idle ladders move too; only live ones use up headroom and are
      // logged.
      if (!r.tick(congested, headroom, at) || !live[i]) continue;
      // Ladders later in the order climb only into what the earlier ones left.
      if (headroom != kUnlimited && r.now() > before) headroom = std::max<int64_t>(headroom - (r.now() - before), 0);
      Logf("media: %s goes out at %lld kbps of the %lld it may (the uplink %s)", r.name().c_str(),
           static_cast<long long>(r.now() / 1000), static_cast<long long>(r.top() / 1000), uplink);
    }
    applySoundLocked();
    studio_moved = studio_.now() != studio_before;
  }
  if (studio_live && studio_moved) s_.emitMe();
}

}  // namespace orvy::media
