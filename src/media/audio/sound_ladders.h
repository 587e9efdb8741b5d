// The room's sound budget and the three bitrate ladders of the audio side: what an offer's
// budget and the service's uplink measure set, what the 500 ms loop steps, and the rates
// the capture chain reads with every frame.
//
// Locks: the budget, the uplink measure, the ladders and the studio switch are guarded by
// the engine's mu (methods named ...Locked are called with it held; the rest take it).
// The rates for the capture thread are atomics. The loop's congestion memory is the
// loop's own.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/sides/engine_services.h"
#include "media/audio/sound_rate.h"

namespace orvy::media {

class SoundLadders {
 public:
  static constexpr Duration kEvery = std::chrono::milliseconds(500);

  // Calls forgetSoundLocked itself (the caller need not hold mu while nothing else can
  // see the ladders yet).
  explicit SoundLadders(EngineServices& services);

  // ---- Under mu
  // The budget cleared, three new ladders, no uplink report, no studio sound, rates 0.
  void forgetSoundLocked();
  // "VOICE_UPLINK": -1 not reported, 0 more than the service can tell, else kbps.
  void setUplinkLocked(int64_t kbps) { uplink_kbps_ = kbps; }
  // The rates to the capture chain's atomics and to a running shared-sound sender.
  void applySoundLocked();
  // The uplink ceiling on every ladder; answers the headroom for climbs.
  int64_t soundCeilingsLocked(const bwe::Snapshot& snapshot);
  const Sound& soundLocked() const { return sound_; }
  bool studioLiveLocked() const { return studio_live_; }
  void setStudioLiveLocked(bool live) { studio_live_ = live; }
  const SoundRate& voiceLocked() const { return voice_; }
  const SoundRate& studioLocked() const { return studio_; }
  const SoundRate& shareSoundLocked() const { return share_sound_; }

  // ---- Without mu
  // An offer's budget: the ladders' tops and the rates; when it changed, the log line,
  // the studio switch, "VOICE_STATE" with the studio setting on, and "voice:me".
  void tellSound(const Sound& sound);
  // Every 500 ms on the engine's clock until the engine closes.
  void soundLoop();
  // One step of the loop.
  void step();

  // ---- For the capture chain, any thread (0: the encoder keeps its own bitrate)
  int64_t micBps() const { return mic_bps_; }
  int64_t studioBps() const { return studio_bps_; }
  bool micNoFEC() const { return mic_no_fec_; }

 private:
  EngineServices& s_;

  // Guarded by mu.
  Sound sound_;
  int64_t uplink_kbps_ = -1;
  SoundRate voice_{"the voice", 64000};
  SoundRate studio_{"studio sound", 128000};
  SoundRate share_sound_{"the share's sound", 128000};
  bool studio_live_ = false;

  // The loop's own.
  UplinkSeen seen_;

  std::atomic<int64_t> mic_bps_{0};
  std::atomic<int64_t> studio_bps_{0};
  std::atomic<bool> mic_no_fec_{false};
};

}  // namespace orvy::media
