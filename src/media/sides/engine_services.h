// What the media engine's core offers its audio and share sides and the analytics glue:
// the hooks out (gateway, page, reports, counters, the voice follower), the engine's time
// and tasks, the state lock with the call fields under it, the voice settings, the frame
// cipher, the current connection with its bandwidth estimator, and the key-frame gates.
// The Engine implements it; tests/media/engine_fakes.h has a recording one.
//
// Locks, in the order a thread takes them (never the reverse):
//   1. the join lock (a whole join, leave, connection-failure handling, the leave of Close)
//      before the audio-operation lock (opening and closing the devices) before mu;
//      the join lock before the share-operation lock before mu;
//   2. the hooks lock (the voice follower's hooks) before mu;
//   3. the key-registration lock before mu;
//   4. mu before the lock of the FrameCrypt, of the sound ladders, of the video senders and
//      of the shared-sound sender;
//   5. leaves, under which nothing else is taken: the level lock, the frame lock, the locks
//      inside the gate, the mixer, the key-frame gates, the viewers, the device I/O and the
//      capture bridge. A key-frame gate's action takes mu after the gate's lock is released.
// Never called with mu held: send, emit, emitError, emitMe, sendState, stateSoon,
// reportLine, countEvent, noteSpeaking, Channel, sleep, pause, the capture and cue
// playback, and the connection's own calls (they may wait for its network loop, which
// mixes remote sound and takes mu for shared sound). send may be called with the join lock
// held. The voice follower's hooks run
// with the hooks lock held.
//
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "internal/bwe/estimator.h"
#include "media/base/engine_clock.h"
#include "media/sides/engine_sides.h"
#include "media/base/engine_telemetry.h"
#include "media/base/engine_values.h"
#include "media/sealing/frame_crypt.h"
#include "media/base/keyframe_gate.h"
#include "media/base/voice_settings.h"
#include "rtc/peer_connection.h"

namespace orvy::media {

// The call fields of the engine's record, all guarded by mu.
struct CallFields {
  VoiceSettings settings;
  std::shared_ptr<rtc::PeerConnection> pc;  // none when idle and while being replaced
  std::shared_ptr<bwe::Estimator> est;      // the connection's bandwidth estimator
  Duration rtt{};                           // last round trip the statistics loop measured
  std::shared_ptr<rtc::LocalRtpTrack> mic_track;
  std::string channel_id;  // empty when no call is up
  // The call is ending: its share and camera are being stopped, and none may start. The
  // count rises as each call starts to end, so that a start that began in an earlier call
  // does not outlive it.
  bool ending = false;
  uint64_t ended_calls = 0;
  bool remote_set = false;  // the connection has applied an offer
  bool mic_added = false;   // the microphone track is on the connection
  std::vector<rtc::CandidateInit> pending_ice;  // remote candidates before the offer
  std::function<bool()> gateway_ready;           // true until the shell sets one
  bool rejoining = false;
  uint64_t rejoin_gen = 0;  // raised at each start and end of a rejoin
  StopFn stop_rejoin;       // the rejoin's give-up timer
  uint64_t retry_gen = 0;   // raised at each start and stop of the retry timer
  StopFn stop_retry;
  Duration retry_wait{};
  std::set<std::string> stale;  // ICE username fragments of dropped connections
  int share_added = 0;          // share layer tracks on the connection
  int told_most = 0;            // most share layers told since the connection was made
  bool sound_added = false;
  bool cam_added = false;
  int share_max = 1;                              // 1..3, from the last offer
  std::optional<std::vector<bool>> layer_wanted;  // none: all
  std::vector<LayerSpec> share_told;              // the layers last told to the service
  std::map<std::string, std::shared_ptr<rtc::TrackRemote>> video_tracks;  // by stream key
  std::vector<uint32_t> mic_ssrcs;                // remote voices' SSRCs
  int mic_out_lost = 0;     // the newest receiver report on our microphone: fraction lost (0..255)
  int64_t mic_out_at = 0;   // and its arrival, Unix nanoseconds (0: none yet)
  Reporter report;
  Counter count;
};

class EngineServices {
 public:
  static constexpr Duration kQualityEvery = std::chrono::seconds(60);
  // A cue's frames are 20 ms long.
  static constexpr Duration kCueFrame = std::chrono::milliseconds(20);

  virtual ~EngineServices() = default;

  // ---- Hooks out (never under mu)
  // The gateway: fails with "not connected" when it has no socket.
  virtual Status send(const std::string& op, const Json& value) = 0;
  // The page.
  virtual void emit(const std::string& event, const Json& value) = 0;
  // Logs "media: %v" (outside text escaped) and emits "voice:error" {"message"}.
  virtual void emitError(const Error& error) = 0;
  // Emits "voice:me" from one snapshot under mu, then tells the voice follower.
  virtual void emitMe() = 0;
  // Sends the full "VOICE_STATE" from one snapshot under mu while a call is up.
  virtual void sendState() = 0;
  // Asks the state loop for one "VOICE_STATE" and one "voice:me"; asks that come while
  // one waits are merged into it. Never waits.
  virtual void stateSoon() = 0;
  // A report line for the analytics client, when a reporter is set.
  virtual void reportLine(int level, const std::string& line, const Json& properties) = 0;
  // A counter event; "platform" is added to the properties. Nothing without a counter or
  // without properties.
  virtual void countEvent(const std::string& event, std::optional<Json> properties) = 0;
  // The keys of the streams that speak now; the speaking hook hears each change.
  virtual void noteSpeaking(std::vector<std::string> keys) = 0;
  // The current call's channel id; empty outside a call.
  virtual std::string Channel() = 0;
  // The period of the per-minute quality samples.
  virtual Duration qualityEvery() const = 0;

  // ---- Time and tasks
  virtual TimePoint now() = 0;
  // Runs the action once after d on the clock's timer; the stop function answers whether
  // it was still pending.
  virtual StopFn after(Duration d, std::function<void()> action) = 0;
  // Waits d on the engine's clock (a cue's length).
  virtual void sleep(Duration d) = 0;
  // Waits d on the engine's clock, or less when the engine closes: false then.
  virtual bool pause(Duration d) = 0;
  // The engine has closed; every loop ends on it.
  virtual bool closed() const = 0;
  // Runs fn on a task of the engine's own, joined before the engine goes.
  virtual void go(std::function<void()> fn) = 0;

  // ---- State
  // The state lock and the call fields under it.
  virtual std::mutex& mu() = 0;
  // Only with mu held.
  virtual CallFields& fields() = 0;
  virtual FrameCrypt& crypt() = 0;
  virtual AudioSide& audio() = 0;
  virtual ShareSide& share() = 0;

  // ---- The connection and its estimator
  // The current estimator's snapshot; none without a connection.
  virtual std::optional<bwe::Snapshot> estimate() = 0;
  // Restarts the current estimator at bps; nothing without a connection.
  virtual void resetEstimate(int64_t bps) = 0;
  // Per inbound SSRC of the connection the packets received and lost and the jitter, with
  // the connection's round trip.
  virtual InboundCounts inboundCounts(const std::shared_ptr<rtc::PeerConnection>& pc) = 0;
  // The estimator's key-frame test: the payload type is not the parity type and the
  // payload carries key data.
  static bool keyframePayload(uint8_t payload_type, std::span<const uint8_t> payload);

  // ---- Key-frame gates, built once with the engine
  virtual KeyframeGate& shareKeys(int layer) = 0;  // 0..2
  virtual KeyframeGate& camKeys() = 0;
  virtual KeyframeGate& previewKeys() = 0;
  virtual KeyframeGate& camPreviewKeys() = 0;
};

// The parity packets' payload type.
inline constexpr uint8_t kParityPayloadType = 118;

}  // namespace orvy::media
