// The statistics loop of the call's connection: every 2 s in a call it tells the page how
// the connection does ("voice:conn": round trip, state, loss both ways, jitter), keeps the
// watch views' patience in step with the round trip, and once a minute sums up what was
// heard as the counter "voice_sampled".
//
// The loop's own state (the running minute, the previous tick's connection and counts) is
// touched only by the loop's thread. It takes mu only to read its inputs and to store the
// round trip; the connection, the share side, the page and the counter are called without
// it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "media/sides/engine_services.h"
#include "media/base/engine_telemetry.h"
#include "rtc/peer_connection.h"

namespace orvy::media {

// The connection's receive counts of its remote tracks and its round trip. The stack
// measures the round trip from the reports about our streams rather than from the
// candidate pair's checks; it is read only once ICE has left "new".
InboundCounts ReadInbound(const rtc::PeerConnection& pc);

class ConnStats {
 public:
  static constexpr Duration kEvery = std::chrono::seconds(2);
  using PlayedFn = std::function<Played()>;
  using PauseFn = std::function<bool(Duration)>;

  // `played`: the voice playback totals so far. The ticks wait with `pause` (false once
  // the engine closes) and read the time from `now`; none: the services' own.
  ConnStats(EngineServices& s, PlayedFn played, PauseFn pause = {}, Clock now = {});

  // Ticks every 2 s until the engine closes.
  void loop();
  // One tick.
  void step();

 private:
  EngineServices& s_;
  const PlayedFn played_;
  const PauseFn pause_;
  const Clock now_;
  std::optional<VoiceMinute> minute_;
  std::weak_ptr<rtc::PeerConnection> minute_pc_;
  std::weak_ptr<rtc::PeerConnection> last_pc_;
  std::map<uint32_t, InboundCount> last_counts_;
};

}  // namespace orvy::media
