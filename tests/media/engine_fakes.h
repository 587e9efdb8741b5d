// Fakes of the media engine's three faces, for the tests of the engine and of its sides:
//  - Journal: everything a fake saw, in one order, each entry a name and its value as JSON
//    as it would travel (dumped and parsed again);
//  - ManualClock: an EngineClock whose time moves only when the test says, running the
//    timers that fall due on the test's thread;
//  - RecordingServices: an EngineServices that records send, emit, reports, counters and
//    the rest, can fail send with "not connected", and answers scripted estimator
//    snapshots;
//  - RecordingAudio and RecordingShare: sides that record every hand-over in order, with
//    scripted failures and state, and the embedded cues' lengths.
//
// Names in the journal: "send <op>", "emit <event>", "emitError", "emitMe", "sendState",
// "stateSoon", "report <line>", "count <event>", "noteSpeaking", "sleep", "resetEstimate",
// "audio.<method>" and "share.<method>" (their arguments as a JSON array). The sides do
// not record their ...Locked reads (the reports make them all the time) nor their loops.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform_info.h"
#include "common/tasks.h"
#include "media/sides/engine_gates.h"
#include "media/sides/engine_services.h"
#include "media/sides/engine_sides.h"
#include "media/audio/mixer.h"
#include "media/audio/opus_codec.h"

namespace orvy::media::testing {

struct Entry {
  std::string what;
  Json value;
  bool operator==(const Entry& o) const { return what == o.what && value == o.value; }
  friend void PrintTo(const Entry& e, std::ostream* os) { *os << e.what << " " << e.value.dump(); }
};

class Journal {
 public:
  void Add(std::string what, const Json& value = nullptr) {
    Entry e{std::move(what), Json::parse(value.dump())};
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
    added_.notify_all();
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Entry& e : entries()) out.push_back(e.what);
    return out;
  }
  // The entries whose name begins with prefix.
  std::vector<Entry> Starting(std::string_view prefix) const {
    std::vector<Entry> out;
    for (Entry& e : entries()) {
      if (e.what.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(e));
    }
    return out;
  }
  size_t Count(std::string_view what) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.what == what; }));
  }
  // Waits until `what` was seen at least n times; false after 10 s.
  bool AwaitCount(std::string_view what, size_t n) const {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                               [&](const Entry& e) { return e.what == what; })) >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<Entry> entries_;
};

class ManualClock final : public EngineClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  StopFn after(Duration d, std::function<void()> action) override {
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_++;
      timers_.emplace(std::make_pair(now_ + std::max(d, Duration::zero()), id), std::move(action));
    }
    changed_.notify_all();
    return [this, id] {
      std::lock_guard lock(mu_);
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
          timers_.erase(it);
          return true;
        }
      }
      return false;
    };
  }

  // Moves the time on by d, running each timer that falls due on the way, in deadline
  // order, on this thread (also those that the actions set).
  void Advance(Duration d) {
    std::unique_lock lock(mu_);
    TimePoint until = now_ + d;
    while (!timers_.empty() && timers_.begin()->first.first <= until) {
      auto first = timers_.begin();
      now_ = std::max(now_, first->first.first);
      std::function<void()> action = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      action();
      lock.lock();
    }
    now_ = until;
  }
  // Runs the timers due now.
  void RunDue() { Advance(Duration::zero()); }

  size_t pending() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  // Waits until at least n timers are pending (another thread sets them); false after 10 s.
  bool AwaitPending(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return timers_.size() >= n; });
  }
  // Waits until a timer falls due at t (a loop that waits again); false after 10 s.
  bool AwaitDeadline(TimePoint t) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      auto it = timers_.lower_bound({t, 0});
      return it != timers_.end() && it->first.first == t;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  uint64_t next_ = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers_;
};

inline Json Args() { return Json::array(); }
template <class... T>
Json Args(T&&... args) {
  Json a = Json::array();
  (a.push_back(Json(std::forward<T>(args))), ...);
  return a;
}

// Failures the test scripts by method name; the rest succeed.
class Scripted {
 public:
  void Fail(const std::string& method, Error error) {
    std::lock_guard lock(mu_);
    fail_.insert_or_assign(method, std::move(error));
  }
  Status Answer(const std::string& method) const {
    std::lock_guard lock(mu_);
    auto it = fail_.find(method);
    if (it == fail_.end()) return Ok();
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Error> fail_;
};

// The embedded cues' lengths in 20 ms frames.
inline const std::map<std::string, size_t>& CueFrames() {
  static const std::map<std::string, size_t> frames = {
      {"join", 22},   {"leave", 22},  {"share", 28},        {"unshare", 28},      {"mute", 7},
      {"unmute", 7},  {"deafen", 11}, {"undeafen", 11},     {"viewer_join", 22},  {"viewer_leave", 22},
      {"message", 26}, {"chat", 15},  {"kindle", 50},       {"stoke", 55},        {"flame1", 60},
      {"flame2", 75}, {"flame3", 90},
  };
  return frames;
}

class RecordingAudio : public AudioSide {
 public:
  RecordingAudio(EngineServices& services, Journal& journal) : s_(services), j_(journal) {}

  // Sets what stateLocked answers (under the services' mu).
  void SetState(const AudioState& state) {
    std::lock_guard lock(s_.mu());
    state_ = state;
  }
  Scripted script;
  // Remote streams get real Opus decoders.
  std::atomic<bool> decodes{false};

  AudioState stateLocked() const override { return state_; }

  Status startAudio() override { return Rec("startAudio"); }
  bool audioRunning() override {
    Note("audioRunning");
    return running_;
  }
  void stopAudio() override {
    Note("stopAudio");
    if (on_stop_audio) on_stop_audio();
  }
  // Runs inside stopAudio (a call's end, after its share and camera stopped); set before.
  std::function<void()> on_stop_audio;
  // Runs inside every recorded method with its name, after the journal has it (any time;
  // the ...Locked ones run under mu, so act only on others).
  void During(std::function<void(const std::string& method)> fn) {
    std::lock_guard lock(during_mu_);
    during_ = std::make_shared<std::function<void(const std::string&)>>(std::move(fn));
  }
  Status openMic() override { return Rec("openMic"); }
  void closeMic() override { Note("closeMic"); }
  Status keepNoteMic() override { return Rec("keepNoteMic"); }
  void restartMic() override { Note("restartMic"); }
  void closeDevices() override { Note("closeDevices"); }

  Result<std::shared_ptr<OpusEncoder>> newOpusEncoder(int64_t bps) override {
    Status st = Rec("newOpusEncoder", Args(bps));
    if (!st.ok()) return st.error();
    return std::shared_ptr<OpusEncoder>();
  }
  void beginCallLocked(std::shared_ptr<rtc::LocalRtpTrack>, std::shared_ptr<OpusEncoder>, bool mic_on) override {
    Note("beginCallLocked", Args(mic_on));
  }
  void endCallLocked(bool keep_audio) override { Note("endCallLocked", Args(keep_audio)); }
  void dropMicLocked() override { Note("dropMicLocked"); }
  void tellSound(const Sound& sound) override { Note("tellSound", Args(ToJson(sound))); }
  void forgetSoundLocked() override { Note("forgetSoundLocked"); }
  void setUplinkLocked(int64_t kbps) override { Note("setUplinkLocked", Args(kbps)); }
  void updateStudio() override { Note("updateStudio"); }
  void settingsChanged() override { Note("settingsChanged"); }

  void configureGate(const std::string& mode, bool auto_sensitivity, double threshold_db) override {
    Note("configureGate", Args(mode, auto_sensitivity, threshold_db));
  }
  void setGateMuted(bool muted) override { Note("setGateMuted", Args(muted)); }
  void setCryKey(bool held) override { Note("setCryKey", Args(held)); }
  void setOutput(double gain) override { Note("setOutput", Args(gain)); }
  void setVolume(const std::string& key, double gain) override { Note("setVolume", Args(key, gain)); }
  // Each source is new and replaces the one under its id; a removal notes whether the
  // source was still the current one.
  std::shared_ptr<MixerSource> addSource(const std::string& id) override {
    Note("addSource", Args(id));
    auto source = std::make_shared<MixerSource>();
    std::lock_guard lock(sources_mu_);
    sources_[id] = source;
    return source;
  }
  void pushFrame(const std::string& id, std::span<const int16_t> samples, int channels) override {
    Note("pushFrame", Args(id, samples.size(), channels));
  }
  void removeSourceIf(const std::string& id, const std::shared_ptr<MixerSource>& source) override {
    bool removed = false;
    {
      std::lock_guard lock(sources_mu_);
      auto it = sources_.find(id);
      removed = it != sources_.end() && it->second == source;
      if (removed) sources_.erase(it);
    }
    Note("removeSourceIf", Args(id, removed));
  }
  void resetMixer() override { Note("resetMixer"); }
  int64_t starvedVoices() override { return 0; }
  Result<std::unique_ptr<VoiceDecoder>> newOpusDecoder(int channels) override {
    Status st = Rec("newOpusDecoder", Args(channels));
    if (!st.ok()) return st.error();
    if (!decodes) return Error("the recording side decodes nothing");
    Result<std::unique_ptr<OpusDecoder>> dec = OpusDecoder::Make(channels);
    if (!dec.ok()) return dec.error();
    return std::unique_ptr<VoiceDecoder>(std::move(*dec));
  }
  void noteLevel(const std::string& key, double db) override { Note("noteLevel", Args(key, db)); }

  void updatePTT() override { Note("updatePTT"); }
  Result<std::string> RecordPTTKey() override { return Chord("RecordPTTKey"); }
  Result<std::string> RecordWarCryKey() override { return Chord("RecordWarCryKey"); }
  void CancelPTTRecord() override { Note("CancelPTTRecord"); }

  Status SetMic(const std::string& channel_id, bool on) override { return Rec("SetMic", Args(channel_id, on)); }
  void SetMute(bool on) override { Note("SetMute", Args(on)); }
  void SetDeafen(bool on) override { Note("SetDeafen", Args(on)); }
  void SetUserVolume(const std::string& user_id, double gain) override { Note("SetUserVolume", Args(user_id, gain)); }
  Status StartMicTest() override { return Rec("StartMicTest"); }
  void StopMicTest() override { Note("StopMicTest"); }
  Result<std::vector<AudioDevice>> InputDevices() override { return Devices("InputDevices"); }
  Result<std::vector<AudioDevice>> OutputDevices() override { return Devices("OutputDevices"); }
  void SetMicCleaned(bool cleaned) override { Note("SetMicCleaned", Args(cleaned)); }

  std::shared_ptr<const Cue> renderedCue(const std::string& name) override {
    Note("renderedCue", Args(name));
    auto it = CueFrames().find(name);
    if (it == CueFrames().end()) return nullptr;
    auto cue = std::make_shared<Cue>();
    cue->pcm.assign(it->second * Cue::kFrameSamples, 0);
    return cue;
  }
  void PlayChime(const std::string& name) override { Note("PlayChime", Args(name)); }
  void PlaySound(const std::string& name) override { Note("PlaySound", Args(name)); }
  void PlayLoop(const std::string& name) override { Note("PlayLoop", Args(name)); }
  void StopLoop() override { Note("StopLoop"); }

  void levelLoop() override {}
  void watchAudio() override {}
  void soundLoop() override {}

  Status StartVoiceNote() override { return Rec("StartVoiceNote"); }
  Result<VoiceNote> StopVoiceNote() override {
    Status st = Rec("StopVoiceNote");
    if (!st.ok()) return st.error();
    return VoiceNote{};
  }
  void CancelVoiceNote() override { Note("CancelVoiceNote"); }

  Status WarCryArm(const std::string& guild_id, const std::vector<std::string>& channel_ids) override {
    return Rec("WarCryArm", Args(guild_id, channel_ids));
  }
  void WarCryDisarm() override { Note("WarCryDisarm"); }
  Status WarCrySet(bool on) override { return Rec("WarCrySet", Args(on)); }
  bool WarCryKeys(const media::WarCryKeys& keys) override {
    return Rec("WarCryKeys", Args(keys.war_cry_id, keys.generation)).ok();
  }
  void warCrySessionEnded(bool rejoining) override { Note("warCrySessionEnded", Args(rejoining)); }
  void warCryRearm() override { Note("warCryRearm"); }
  void onWarCryError(const std::string& code, const std::string& message) override {
    Note("onWarCryError", Args(code, message));
  }
  void onWarCryIn(const Json& value) override { Note("onWarCryIn", Args(value)); }
  void onWarCryEnded(const Json& value) override { Note("onWarCryEnded", Args(value)); }
  void onWarCryTargets(const Json& value) override { Note("onWarCryTargets", Args(value)); }

  void SetRunning(bool running) { running_ = running; }

 private:
  void Note(const std::string& method, const Json& args = Args()) {
    j_.Add("audio." + method, args);
    std::shared_ptr<std::function<void(const std::string&)>> during;
    {
      std::lock_guard lock(during_mu_);
      during = during_;
    }
    if (during && *during) (*during)(method);
  }
  Status Rec(const std::string& method, const Json& args = Args()) {
    Note(method, args);
    return script.Answer(method);
  }
  Result<std::string> Chord(const std::string& method) {
    Status st = Rec(method);
    if (!st.ok()) return st.error();
    return std::string("F1");
  }
  Result<std::vector<AudioDevice>> Devices(const std::string& method) {
    Status st = Rec(method);
    if (!st.ok()) return st.error();
    return std::vector<AudioDevice>{{"Built-in", true}};
  }

  EngineServices& s_;
  Journal& j_;
  AudioState state_;  // guarded by the services' mu
  std::mutex sources_mu_;  // a leaf
  std::map<std::string, std::shared_ptr<MixerSource>> sources_;
  std::atomic<bool> running_{false};
  std::mutex during_mu_;  // a leaf
  std::shared_ptr<std::function<void(const std::string&)>> during_;
};

class RecordingShare : public ShareSide {
 public:
  RecordingShare(EngineServices& services, Journal& journal) : s_(services), j_(journal) {}

  // Sets what stateLocked answers (under the services' mu).
  void SetState(const ShareState& state) {
    std::lock_guard lock(s_.mu());
    state_ = state;
  }
  // Sets what tracksLocked answers (under the services' mu).
  void SetTracks(const ShareTracks& tracks) {
    std::lock_guard lock(s_.mu());
    tracks_ = tracks;
  }
  // Whether the previews wait for a key frame (under the services' mu).
  void SetPreviewsWait(bool preview, bool cam_preview) {
    std::lock_guard lock(s_.mu());
    preview_waits_ = preview;
    cam_preview_waits_ = cam_preview;
  }
  Scripted script;

  ShareState stateLocked() const override { return state_; }
  ShareTracks tracksLocked() const override { return tracks_; }
  bool hearsLocked(const std::string& user_id) const override {
    return !user_id.empty() && (user_id == state_.watching ||
                                (state_.hear_all && std::any_of(state_.watch_set.begin(), state_.watch_set.end(),
                                                                [&](const WatchStream& w) { return w.key == user_id; })));
  }
  bool watchedLocked(const std::string& key) const override {
    return key == state_.watching || std::any_of(state_.watch_set.begin(), state_.watch_set.end(),
                                                 [&](const WatchStream& w) { return w.key == key; });
  }
  bool previewWaitsLocked() const override { return preview_waits_; }
  bool camPreviewWaitsLocked() const override { return cam_preview_waits_; }
  bool soundSenderLocked() const override { return sound_sender_; }
  void setSoundRateLocked(int64_t bps, bool fec) override { Note("setSoundRateLocked", Args(bps, fec)); }
  // Whether a shared-sound sender runs (under the services' mu).
  void SetSoundSender(bool runs) {
    std::lock_guard lock(s_.mu());
    sound_sender_ = runs;
  }

  void forgetSendersLocked() override { Note("forgetSendersLocked"); }
  void clearCamerasLocked() override { Note("clearCamerasLocked"); }
  bool noteWatchLayerLocked(const WatchLayer& l) override {
    Note("noteWatchLayerLocked", Args(l.user_id, l.layer));
    return watchedLocked(l.user_id);
  }

  void connectionDropped() override { Note("connectionDropped"); }
  void forceKeyframe(int layer) override { Note("forceKeyframe", Args(layer)); }
  void forceCamKeyframe() override { Note("forceCamKeyframe"); }
  void layerKeyframe(int layer) override { Note("layerKeyframe", Args(layer)); }
  void shareREMB(int layer, int64_t bps, TimePoint) override { Note("shareREMB", Args(layer, bps)); }
  int64_t initialRate() override {
    Note("initialRate");
    return 8'000'000;
  }
  void stopShare(bool with_cue) override { Note("stopShare", Args(with_cue)); }
  void stopWatch(bool tell) override { Note("stopWatch", Args(tell)); }
  void syncCameras() override { Note("syncCameras"); }
  void attachViewer(const std::string& key, std::shared_ptr<rtc::TrackRemote>) override {
    Note("attachViewer", Args(key));
  }
  bool pushVideo(const std::shared_ptr<rtc::TrackRemote>&, const rtc::RtpPacket&) override { return false; }
  void setPatience(Duration rtt) override {
    Note("setPatience", Args(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count()));
  }
  void onShareEnded(uint64_t run, const Error& error) override { Note("onShareEnded", Args(run, error.text())); }

  Result<std::vector<ShareSource>> ShareSources() override {
    Status st = Rec("ShareSources");
    if (!st.ok()) return st.error();
    return std::vector<ShareSource>{};
  }
  Status StartShare(const std::string& source_id, const std::string& title, int max_height, int fps,
                    bool sound) override {
    return Rec("StartShare", Args(source_id, title, max_height, fps, sound));
  }
  Status SetShareQuality(int max_height, int fps) override { return Rec("SetShareQuality", Args(max_height, fps)); }
  void StopShare() override { Note("StopShare"); }
  void SetSharePreview(bool on) override { Note("SetSharePreview", Args(on)); }
  Status StartCamera() override { return Rec("StartCamera"); }
  void StopCamera() override { Note("StopCamera"); }
  bool CameraPresent() override { return Rec("CameraPresent").ok(); }
  void WatchShare(const std::string& user_id) override { Note("WatchShare", Args(user_id)); }
  void WatchStreams(const std::string& primary, const std::vector<WatchStream>& streams) override {
    Json list = Json::array();
    for (const WatchStream& w : streams) list.push_back(ToJson(w));
    Note("WatchStreams", Args(primary, list));
  }
  void StopWatch() override { Note("StopWatch"); }
  void SetWatchQuality(int lines) override { Note("SetWatchQuality", Args(lines)); }
  void SetHearAll(bool on) override { Note("SetHearAll", Args(on)); }
  void SetCameras(const std::vector<std::string>& user_ids) override { Note("SetCameras", Args(user_ids)); }
  void RequestKeyframe(const std::string& key) override { Note("RequestKeyframe", Args(key)); }
  void SetSharePictureSink(std::function<void(std::optional<std::vector<uint8_t>>)> sink) override {
    Note("SetSharePictureSink", Args(static_cast<bool>(sink)));
  }

 private:
  void Note(const std::string& method, const Json& args = Args()) { j_.Add("share." + method, args); }
  Status Rec(const std::string& method, const Json& args = Args()) {
    Note(method, args);
    return script.Answer(method);
  }

  EngineServices& s_;
  Journal& j_;
  // Guarded by the services' mu.
  ShareState state_;
  ShareTracks tracks_;
  bool preview_waits_ = false;
  bool cam_preview_waits_ = false;
  bool sound_sender_ = false;
};

// An EngineServices that records what its users ask of it, on a manual clock.
class RecordingServices final : public EngineServices {
 public:
  explicit RecordingServices(Journal& journal)
      : journal_(journal),
        crypt_([this] { return clock.now(); }),
        audio_(std::make_unique<RecordingAudio>(*this, journal)),
        share_(std::make_unique<RecordingShare>(*this, journal)),
        gates_(clock, *this) {}
  ~RecordingServices() override {
    Close();
    tasks_.JoinAll();
  }

  ManualClock clock;
  // send answers "not connected" while set.
  std::atomic<bool> send_fails{false};
  InboundCounts counts;  // what inboundCounts answers

  RecordingAudio& recording_audio() { return *audio_; }
  RecordingShare& recording_share() { return *share_; }
  // A real share side in place of the recording one (before anything runs on it).
  void UseShare(std::unique_ptr<ShareSide> side) { other_share_ = std::move(side); }

  // The snapshots estimate() answers, in turn; the last one stays. None before any.
  void ScriptEstimate(const bwe::Snapshot& snapshot) {
    std::lock_guard lock(est_mu_);
    estimates_.push_back(snapshot);
  }
  // Each snapshot estimate() answers is made at the clock's time by fn, in place of the
  // script (an estimator whose times move on).
  void LiveEstimate(std::function<bwe::Snapshot(TimePoint)> fn) {
    std::lock_guard lock(est_mu_);
    live_estimate_ = std::move(fn);
  }
  // The engine closes: closed() turns true and every pause ends.
  void Close() {
    {
      std::lock_guard lock(wait_mu_);
      closed_ = true;
    }
    woken_.notify_all();
  }
  // Waits for every task started through go (after Close, the tasks that pause end).
  void JoinTasks() { tasks_.JoinAll(); }
  // A call is up in that channel ("" ends it).
  void SetChannel(const std::string& channel_id) {
    std::lock_guard lock(mu_);
    fields_.channel_id = channel_id;
  }

  Status send(const std::string& op, const Json& value) override {
    journal_.Add("send " + op, value);
    if (send_fails) return Error("not connected");
    return Ok();
  }
  void emit(const std::string& event, const Json& value) override { journal_.Add("emit " + event, value); }
  void emitError(const Error& error) override { journal_.Add("emitError", Json{{"message", error.text()}}); }
  void emitMe() override { journal_.Add("emitMe"); }
  void sendState() override { journal_.Add("sendState"); }
  void stateSoon() override { journal_.Add("stateSoon"); }
  void reportLine(int level, const std::string& line, const Json& properties) override {
    journal_.Add("report " + line, Json{{"level", level}, {"properties", properties}});
  }
  void countEvent(const std::string& event, std::optional<Json> properties) override {
    if (!properties) return;
    (*properties)["platform"] = std::string(platform_info::kPlatform);
    journal_.Add("count " + event, *properties);
  }
  void noteSpeaking(std::vector<std::string> keys) override {
    std::sort(keys.begin(), keys.end());
    journal_.Add("noteSpeaking", keys);
  }
  std::string Channel() override {
    std::lock_guard lock(mu_);
    return fields_.channel_id;
  }
  Duration qualityEvery() const override { return kQualityEvery; }

  TimePoint now() override { return clock.now(); }
  StopFn after(Duration d, std::function<void()> action) override { return clock.after(d, std::move(action)); }
  // Records the wait and moves the clock on by it.
  void sleep(Duration d) override {
    journal_.Add("sleep", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    clock.Advance(d);
  }
  // Waits until the test moves the clock past d, or until Close.
  bool pause(Duration d) override {
    auto fired = std::make_shared<bool>(false);
    StopFn stop = clock.after(d, [this, fired] {
      {
        std::lock_guard lock(wait_mu_);
        *fired = true;
      }
      woken_.notify_all();
    });
    std::unique_lock lock(wait_mu_);
    woken_.wait(lock, [&] { return *fired || closed_; });
    bool passed = *fired;
    lock.unlock();
    if (!passed) stop();
    return passed;
  }
  bool closed() const override {
    std::lock_guard lock(wait_mu_);
    return closed_;
  }
  void go(std::function<void()> fn) override {
    {
      std::lock_guard lock(running_mu_);
      ++running_;
    }
    tasks_.Start([this, fn = std::move(fn)] {
      fn();
      {
        std::lock_guard lock(running_mu_);
        --running_;
      }
      ran_.notify_all();
    });
  }
  // Waits until at most n of the tasks started through go have not returned yet (those
  // left are the ones a test holds); false after 10 s.
  bool AwaitRunning(size_t n) {
    std::unique_lock lock(running_mu_);
    return ran_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ <= n; });
  }

  std::mutex& mu() override { return mu_; }
  CallFields& fields() override { return fields_; }
  FrameCrypt& crypt() override { return crypt_; }
  AudioSide& audio() override { return *audio_; }
  ShareSide& share() override { return other_share_ ? *other_share_ : *share_; }

  std::optional<bwe::Snapshot> estimate() override {
    std::lock_guard lock(est_mu_);
    if (live_estimate_) return live_estimate_(clock.now());
    if (estimates_.empty()) return std::nullopt;
    bwe::Snapshot s = estimates_.front();
    if (estimates_.size() > 1) estimates_.pop_front();
    return s;
  }
  void resetEstimate(int64_t bps) override { journal_.Add("resetEstimate", bps); }
  InboundCounts inboundCounts(const std::shared_ptr<rtc::PeerConnection>&) override { return counts; }

  KeyframeGate& shareKeys(int layer) override { return gates_.share(layer); }
  KeyframeGate& camKeys() override { return gates_.camera(); }
  KeyframeGate& previewKeys() override { return gates_.preview(); }
  KeyframeGate& camPreviewKeys() override { return gates_.camPreview(); }

 private:
  Journal& journal_;
  std::mutex mu_;
  CallFields fields_;
  FrameCrypt crypt_;
  std::unique_ptr<RecordingAudio> audio_;
  std::unique_ptr<RecordingShare> share_;
  KeyframeGates gates_;
  std::unique_ptr<ShareSide> other_share_;

  mutable std::mutex wait_mu_;  // guards closed_ and the pauses' flags
  std::condition_variable woken_;
  bool closed_ = false;

  std::mutex est_mu_;
  std::deque<bwe::Snapshot> estimates_;
  std::function<bwe::Snapshot(TimePoint)> live_estimate_;

  std::mutex running_mu_;
  std::condition_variable ran_;
  size_t running_ = 0;  // tasks started through go that have not returned
  BackgroundTasks tasks_;
};

}  // namespace orvy::media::testing
