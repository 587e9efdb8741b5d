// The engine's two sides: the audio pipeline (devices, capture chain, gate, Opus, mixer,
// cues, keys, voice notes, the war cry) and sharing (screen and window share, camera,
// watching). The engine and the shell call them through these interfaces; they call the
// engine back through EngineServices (engine_services.h).
//
// A side's state lives in the side but is guarded by the engine's one state lock (mu of
// EngineServices), so that the engine's reports ("voice:me", "VOICE_STATE") read the call,
// the audio and the share state as one snapshot. Methods named ...Locked are called with
// that lock held and take no other lock but leaves; every other method is called without
// it and takes what it needs itself. Every method may be called from any thread.
//
// The engine makes its sides once (EngineOptions), after its own fields and before its
// loops, and they live until the engine goes; the absent sides (absent_sides.h) stand in
// while a side is not built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "media/base/engine_telemetry.h"
#include "media/base/h264_payload.h"
#include "media/base/engine_values.h"

namespace orvy::rtc {
class LocalRtpTrack;
class TrackLocal;
class TrackRemote;
struct RtpPacket;
}  // namespace orvy::rtc

namespace orvy::media {

class EngineServices;

// The audio pipeline's voice encoder and a mixer source: the engine only hands them back.
class OpusEncoder;
class MixerSource;

// A decoder of one received Opus stream (48 kHz, 1 or 2 channels). Each call answers the
// library's error when it fails.
class VoiceDecoder {
 public:
  virtual ~VoiceDecoder() = default;
  virtual int channels() const = 0;
  // Samples per channel written.
  virtual Result<int> decode(std::span<const uint8_t> payload, std::span<int16_t> out) = 0;
  // A concealed frame of out's length.
  virtual Status conceal(std::span<int16_t> out) = 0;
  // The previous frame rebuilt from the payload's in-band FEC data.
  virtual Status recover(std::span<const uint8_t> payload, std::span<int16_t> out) = 0;
};

// A cue sound, decoded once: 16-bit mono samples at 48 kHz, padded with silence to whole
// 20 ms frames.
struct Cue {
  static constexpr size_t kFrameSamples = 960;
  std::vector<int16_t> pcm;
  size_t frames() const { return pcm.size() / kFrameSamples; }
};

// What the engine's reports and settings read of the audio side, under mu.
struct AudioState {
  bool self_mute = false;
  bool self_deaf = false;
  bool mic_test = false;     // the microphone test runs
  bool mic_on = false;       // the microphone of the current call is on
  Sound sound;               // the room's budget from the last offer
  bool studio_live = false;  // studio sound goes out now
  int64_t studio_bps = 0;    // the studio ladder's current rate while live
  bool cry_key_held = false; // the war-cry key is held down
  int64_t share_sound_bps = 0;  // the shared-sound ladder's rate (0: the encoder's own)
};

class AudioSide {
 public:
  virtual ~AudioSide() = default;

  // ---- Read under mu
  virtual AudioState stateLocked() const = 0;

  // ---- Devices and the microphone; each takes the audio-operation lock itself
  // (Re)starts capture and playback (capture only with the microphone on in a call or the
  // microphone test); nothing outside both. Answers the device error.
  virtual Status startAudio() = 0;
  virtual bool audioRunning() = 0;
  virtual void stopAudio() = 0;
  virtual Status openMic() = 0;
  virtual void closeMic() = 0;
  // A recording voice note keeps its microphone.
  virtual Status keepNoteMic() = 0;
  // Reopens capture (mono or stereo as studio sound needs); a failure goes to "voice:error".
  virtual void restartMic() = 0;
  // The engine closes: under mu takes the device I/O, then closes it outside the lock.
  virtual void closeDevices() = 0;

  // ---- The session's hand-overs
  // The voice encoder of a new call (bitrate 0: the encoder's own).
  virtual Result<std::shared_ptr<OpusEncoder>> newOpusEncoder(int64_t bps) = 0;
  // A call begins (under mu): the microphone sender over the call's track, the encoder and
  // the engine's FrameCrypt; the microphone test ends, micOn := mic_on, micGen rises.
  virtual void beginCallLocked(std::shared_ptr<rtc::LocalRtpTrack> track, std::shared_ptr<OpusEncoder> encoder,
                               bool mic_on) = 0;
  // A session ends (under mu): micOn := false unless the audio stays on; micGen rises.
  virtual void endCallLocked(bool keep_audio) = 0;
  // The call's microphone sender goes (under mu).
  virtual void dropMicLocked() = 0;
  // The room's budget of an offer: ladders, studio sound, "VOICE_STATE" and "voice:me".
  virtual void tellSound(const Sound& sound) = 0;
  // Clears the budget, makes the three bitrate ladders anew, ends studio sound (under mu).
  virtual void forgetSoundLocked() = 0;
  // "VOICE_UPLINK": the service's measure of our way up (under mu).
  virtual void setUplinkLocked(int64_t kbps) = 0;
  // Re-decides whether studio sound is live; restarts the microphone when that changed.
  virtual void updateStudio() = 0;
  // The stored voice settings changed: the capture chain reads them from its next frame on,
  // and builds or lets go of its stages here, off the capture thread.
  virtual void settingsChanged() = 0;

  // ---- The capture gate and the mixer (their own leaf locks)
  // Takes the mode only when "vad" or "ptt", the threshold only within -90..0 dB, the
  // automatic flag always.
  virtual void configureGate(const std::string& mode, bool auto_sensitivity, double threshold_db) = 0;
  virtual void setGateMuted(bool muted) = 0;
  virtual void setCryKey(bool held) = 0;
  // Output gain, clamped to 0..2.
  virtual void setOutput(double gain) = 0;
  // One source key's gain, clamped to 0..2, kept for sources that come later.
  virtual void setVolume(const std::string& key, double gain) = 0;
  // A remote audio stream: "<user id>:screen" makes stereo share sound, else a mono voice.
  virtual std::shared_ptr<MixerSource> addSource(const std::string& id) = 0;
  // One decoded 20 ms frame for the source under id (channels <= 0: the source's own).
  virtual void pushFrame(const std::string& id, std::span<const int16_t> samples, int channels) = 0;
  // Removes the source under id only while it is still `source`.
  virtual void removeSourceIf(const std::string& id, const std::shared_ptr<MixerSource>& source) = 0;
  virtual void resetMixer() = 0;
  // Output samples voices waited after running dry before a late frame; only grows.
  virtual int64_t starvedVoices() = 0;
  virtual Result<std::unique_ptr<VoiceDecoder>> newOpusDecoder(int channels) = 0;
  // The latest level (dBFS) of a remote voice, for the level loop.
  virtual void noteLevel(const std::string& key, double db) = 0;

  // ---- Keys
  // Registers the global key chords again (push-to-talk only in a call with the
  // microphone on and mode "ptt"; then mute, deafen and war cry).
  virtual void updatePTT() = 0;
  // Waits up to 15 s for a chord; "canceled", or "input monitoring permission missing" of
  // the kind ErrorKind::input_permission.
  virtual Result<std::string> RecordPTTKey() = 0;
  virtual Result<std::string> RecordWarCryKey() = 0;
  virtual void CancelPTTRecord() = 0;

  // ---- Page operations of the microphone, volumes and devices
  // "not in that call" when the channel is not the current call's.
  virtual Status SetMic(const std::string& channel_id, bool on) = 0;
  virtual void SetMute(bool on) = 0;
  virtual void SetDeafen(bool on) = 0;
  // The mixer's gain for that user and the unclamped value in the settings' table.
  virtual void SetUserVolume(const std::string& user_id, double gain) = 0;
  virtual Status StartMicTest() = 0;
  virtual void StopMicTest() = 0;
  virtual Result<std::vector<AudioDevice>> InputDevices() = 0;
  virtual Result<std::vector<AudioDevice>> OutputDevices() = 0;
  virtual void SetMicCleaned(bool cleaned) = 0;

  // ---- Cues
  // Decoded on first use; null for a name that is not a cue.
  virtual std::shared_ptr<const Cue> renderedCue(const std::string& name) = 0;
  // Into the mix of the running call or microphone test, as a task of its own.
  virtual void PlayChime(const std::string& name) = 0;
  virtual void PlaySound(const std::string& name) = 0;
  virtual void PlayLoop(const std::string& name) = 0;
  virtual void StopLoop() = 0;

  // ---- Loops for the engine's life, each run on a task of its own; they return when the
  // engine closes. The level loop (120 ms in a call or the mic test, asleep otherwise;
  // "voice:levels" and noteSpeaking), the device
  // watchdog (2 s) and the sound-bitrate loop (500 ms).
  virtual void levelLoop() = 0;
  // The engine has closed: a level loop asleep outside a call ends now.
  virtual void wakeLevelLoop() {}
  virtual void watchAudio() = 0;
  virtual void soundLoop() = 0;

  // ---- Voice notes
  virtual Status StartVoiceNote() = 0;
  virtual Result<VoiceNote> StopVoiceNote() = 0;
  virtual void CancelVoiceNote() = 0;

  // ---- War cry
  virtual Status WarCryArm(const std::string& guild_id, const std::vector<std::string>& channel_ids) = 0;
  virtual void WarCryDisarm() = 0;
  virtual Status WarCrySet(bool on) = 0;
  // The own war-cry send key; false when a check fails.
  virtual bool WarCryKeys(const media::WarCryKeys& keys) = 0;
  virtual void warCrySessionEnded(bool rejoining) = 0;
  virtual void warCryRearm() = 0;
  virtual void onWarCryError(const std::string& code, const std::string& message) = 0;
  // Raw JSON values of "VOICE_WAR_CRY_IN", "..._ENDED", "..._TARGETS"; a value that does not
  // decode is ignored.
  virtual void onWarCryIn(const Json& value) = 0;
  virtual void onWarCryEnded(const Json& value) = 0;
  virtual void onWarCryTargets(const Json& value) = 0;
};

// What the engine's reports read of the share side, under mu.
struct ShareState {
  bool sharing = false;       // a screen or window share runs
  std::string title;          // the shared source's title
  std::string codec;          // the share's video encoder as the capture names it
  int height = 0;             // the share's maximum height as chosen; 0 when none runs
  int fps = 0;                // its frame rate as chosen; 0 when none runs
  bool camera = false;        // the camera runs
  std::string watching;       // the primary watched key
  int watch_lines = 0;        // lines wanted of the primary
  std::vector<WatchStream> watch_set;
  bool hear_all = false;
  std::vector<std::string> cameras;  // users whose cameras are received
};

// The local tracks an offer may add: the share layers (top first), the share's sound and
// the camera; null where none exists yet.
struct ShareTracks {
  std::vector<std::shared_ptr<rtc::TrackLocal>> video;
  std::shared_ptr<rtc::TrackLocal> sound;
  std::shared_ptr<rtc::TrackLocal> camera;
};

// The service's word on one watched stream ("VOICE_WATCH").
struct WatchLayer {
  std::string user_id;
  int layer = 0;
  int height = 0;
  int fps = 0;
  bool limited = false;
  bool room_limited = false;
};

class ShareSide {
 public:
  virtual ~ShareSide() = default;

  // ---- Read under mu
  virtual ShareState stateLocked() const = 0;
  virtual ShareTracks tracksLocked() const = 0;
  // The user's share sound is heard: the primary watched share, or hear-all and watched.
  virtual bool hearsLocked(const std::string& user_id) const = 0;
  // The key is the primary watched key or in the watch set.
  virtual bool watchedLocked(const std::string& key) const = 0;
  // The own-share preview and the camera preview wait for a key frame and are open.
  virtual bool previewWaitsLocked() const = 0;
  virtual bool camPreviewWaitsLocked() const = 0;
  // A shared-sound sender runs, and its bitrate (0: unchanged) and in-band FEC from the
  // sound ladder.
  virtual bool soundSenderLocked() const = 0;
  virtual void setSoundRateLocked(int64_t bps, bool fec) = 0;

  // ---- The session's hand-overs (under mu)
  // A new call or a session's end: the share, sound and camera senders of the old
  // connection and the received cameras are forgotten.
  virtual void forgetSendersLocked() = 0;
  virtual void clearCamerasLocked() = 0;
  // Stores the layer and limits of a watched key; false when the key is not watched.
  virtual bool noteWatchLayerLocked(const WatchLayer& layer) = 0;

  // ---- What the session, the receive side and the statistics call
  // The connection is gone: every camera viewer closes, every watch view retires.
  virtual void connectionDropped() = 0;
  // Asks the running capture, when one runs, for a key frame of share layer i or of the
  // camera (the actions of the key-frame gates; they take mu for the look).
  virtual void forceKeyframe(int layer) = 0;
  virtual void forceCamKeyframe() = 0;
  // A picture-loss or full-intra request for share layer i.
  virtual void layerKeyframe(int layer) = 0;
  // A receiver-estimated maximum bitrate for share layer i.
  virtual void shareREMB(int layer, int64_t bps, TimePoint at) = 0;
  // The start bitrate of a share (bits per second), for the estimator of a rejoin.
  virtual int64_t initialRate() = 0;
  virtual void stopShare(bool with_cue) = 0;
  virtual void stopWatch(bool tell) = 0;
  virtual void syncCameras() = 0;
  // A received video track for a watched key.
  virtual void attachViewer(const std::string& key, std::shared_ptr<rtc::TrackRemote> track) = 0;
  // One received RTP packet of a video track, to the view made for that track; false
  // when no view has it.
  virtual bool pushVideo(const std::shared_ptr<rtc::TrackRemote>& track, const rtc::RtpPacket& packet) = 0;
  // The watch views' patience follows the round trip.
  virtual void setPatience(Duration rtt) = 0;
  // Capture run `run` ended by itself (a task of its own); a run already replaced is
  // ignored.
  virtual void onShareEnded(uint64_t run, const Error& error) = 0;

  // ---- Page operations
  // Both fail with ErrorKind::screen_permission while the system withholds the right.
  virtual Result<std::vector<ShareSource>> ShareSources() = 0;
  virtual Status StartShare(const std::string& source_id, const std::string& title, int max_height, int fps,
                            bool sound) = 0;
  virtual Status SetShareQuality(int max_height, int fps) = 0;
  virtual void StopShare() = 0;
  virtual void SetSharePreview(bool on) = 0;
  virtual Status StartCamera() = 0;
  virtual void StopCamera() = 0;
  virtual bool CameraPresent() = 0;
  virtual void WatchShare(const std::string& user_id) = 0;
  virtual void WatchStreams(const std::string& primary, const std::vector<WatchStream>& streams) = 0;
  virtual void StopWatch() = 0;
  virtual void SetWatchQuality(int lines) = 0;
  virtual void SetHearAll(bool on) = 0;
  virtual void SetCameras(const std::vector<std::string>& user_ids) = 0;
  virtual void RequestKeyframe(const std::string& key) = 0;
  // Gets a JPEG still of the own share while it runs, and once an empty one at its end.
  virtual void SetSharePictureSink(std::function<void(std::optional<std::vector<uint8_t>>)> sink) = 0;
};

// How the engine makes each side, given its services.
using AudioFactory = std::function<std::unique_ptr<AudioSide>(EngineServices&)>;
using ShareFactory = std::function<std::unique_ptr<ShareSide>(EngineServices&)>;

}  // namespace orvy::media
