// VoiceAudio: the engine's audio side. It owns the device object, the mixer, the ring of
// played samples, the voice gate, the sound ladders and the capture chain, and runs the
// device operations of the engine (listing, starting and stopping the devices for a call
// or the microphone test, switching the microphone, the permission ask, the device
// watchdog), the capture chain, mute and deafen, the level loop, the cues and voice notes.
// It also binds the global keys (push-to-talk, mute, deafen, the war cry's key), records
// chords, and runs the war cry.
//
// Locks, in order: audio_op_ (every opening and closing of the devices) before the
// engine's state lock mu before the ladders' state; keys_mu_ (the key registrations:
// ptt_, mute_keys_, mute_keys_on_, cry_key_, cry_key_on_) before mu; clean_op_ (the
// settings' hand-over to the capture chain) before mu; audio_op_ before clean_op_. Under
// mu: audio_, mic_on_, mic_test_, mic_gen_, mic_, self_mute_, self_deaf_, loop_, note_,
// note_mic_, record_cancel_, cry_, the ladders' budget and studio switch. Leaves: view_mu_
// (view_), level_mu_ (levels_, mic_peak_, mic_open_), level_wait_mu_, a note's locks, the gate's, the
// mixer's and the echo ring's. No device operation runs under mu. The permission ask runs
// before audio_op_ and waits at most ask_limit.
//
// The capture thread never takes mu, which ordinary threads hold for long and often: what
// it reads per frame is published to it in view_ by every change of it, under mu, and it
// copies that under view_mu_, a leaf that lends its priority. It alone touches clean_'s
// frame side and work_; it holds view_mu_ only for its copy and level_mu_ only for the
// meters, never both. It frees nothing it copied: a sender or note taken out of view_ is
// freed by the publisher, which waits under mu for the frame under way (that frame takes
// only leaves, never mu).
//
// Files: the devices and the microphone here (voice_audio.cpp); the watchdog in
// audio_watch.cpp; the capture chain in voice_capture.cpp; mute, deafen, the mic test and
// the level loop in voice_levels.cpp; the cues in voice_cues.cpp; voice notes in
// voice_notes.cpp; the global keys and the chord recorder in voice_keys.cpp; the war cry
// in voice_war_cry.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media/sides/absent_sides.h"
#include "media/audio/audio_backend.h"
#include "media/audio/audio_io.h"
#include "media/audio/capture_clean.h"
#include "media/audio/capture_gate.h"
#include "media/audio/cue_output.h"
#include "media/audio/echo_ref.h"
#include "media/audio/frame_fence.h"
#include "media/audio/chord_binder.h"
#include "media/audio/input_hub.h"
#include "media/audio/mic_sender.h"
#include "media/audio/mixer.h"
#include "media/audio/sound_ladders.h"
#include "media/audio/voice_note.h"
#include "media/audio/war_cry.h"

namespace orvy::media {

struct VoiceAudioOptions {
  std::shared_ptr<AudioBackend> backend;
  // None: granted at once.
  std::shared_ptr<MicPermission> permission;
  // The longest the permission ask may wait for an answer; no answer reads as refused.
  Duration ask_limit = std::chrono::seconds(60);
  // Loads the strong denoiser; none: from the archive inside the program.
  std::function<CaptureClean::StrongResult()> load_strong;
  // Where cues sound outside a call and the test; none: the program's one on `backend`.
  std::shared_ptr<CueOutput> cue_output;
  // The longest voice note, in 20 ms packets.
  size_t note_packets = NoteRecorder::kMostPackets;
  // Tests: every stage of a capture frame, the cleaning's and the chain's own.
  StageSpy spy;
  // Tests: the level loop goes to sleep outside a call and the mic test.
  std::function<void()> levels_asleep;
  // The process's listener of global keys; none: every binding and recording fails with
  // "could not listen for the push-to-talk key".
  std::shared_ptr<InputHub> input;
  // Where the desktop holds the chords (a Wayland desktop's portal): the bindings go there
  // instead of to `input`; recording still listens on `input`.
  std::shared_ptr<ChordBinder> chords;
};

class VoiceAudio : public AbsentAudio {
 public:
  static constexpr Duration kWatchEvery = std::chrono::seconds(2);
  static constexpr const char* kMicOff =
      "microphone access is off — enable Orvy under System Settings → Privacy & Security → Microphone";

  VoiceAudio(EngineServices& services, VoiceAudioOptions options);
  ~VoiceAudio() override;

  AudioState stateLocked() const override;

  Status startAudio() override;
  bool audioRunning() override;
  void stopAudio() override;
  Status openMic() override;
  void closeMic() override;
  Status keepNoteMic() override;
  void closeDevices() override;

  void beginCallLocked(std::shared_ptr<rtc::LocalRtpTrack> track, std::shared_ptr<OpusEncoder> encoder,
                       bool mic_on) override;
  void endCallLocked(bool keep_audio) override;

  void setOutput(double gain) override { mixer_->setOutput(gain); }
  void setVolume(const std::string& key, double gain) override { mixer_->setVolume(key, gain); }
  std::shared_ptr<MixerSource> addSource(const std::string& id) override { return mixer_->addSource(id); }
  void pushFrame(const std::string& id, std::span<const int16_t> samples, int channels) override {
    mixer_->pushFrame(id, samples, channels);
  }
  void removeSourceIf(const std::string& id, const std::shared_ptr<MixerSource>& source) override {
    mixer_->removeSourceIf(id, source);
  }
  void resetMixer() override { mixer_->reset(); }
  int64_t starvedVoices() override { return mixer_->starvedVoices(); }

  Status SetMic(const std::string& channel_id, bool on) override;
  Result<std::vector<AudioDevice>> InputDevices() override { return deviceList(DeviceKind::capture); }
  Result<std::vector<AudioDevice>> OutputDevices() override { return deviceList(DeviceKind::playback); }

  void watchAudio() override;
  void soundLoop() override { ladders_.soundLoop(); }

  // ---- The sound budget and the capture chain (voice_capture.cpp)
  Result<std::shared_ptr<OpusEncoder>> newOpusEncoder(int64_t bps) override;
  Result<std::unique_ptr<VoiceDecoder>> newOpusDecoder(int channels) override { return NewOpusDecoder(channels); }
  void dropMicLocked() override {
    mic_.reset();
    publishLocked();
  }
  void tellSound(const Sound& sound) override { ladders_.tellSound(sound); }
  void forgetSoundLocked() override { ladders_.forgetSoundLocked(); }
  void setUplinkLocked(int64_t kbps) override { ladders_.setUplinkLocked(kbps); }
  void updateStudio() override;
  void settingsChanged() override;
  void restartMic() override;
  void SetMicCleaned(bool cleaned) override;
  void configureGate(const std::string& mode, bool auto_sensitivity, double threshold_db) override {
    gate_.configure(mode, auto_sensitivity, threshold_db);
  }
  void setGateMuted(bool muted) override { gate_.setMuted(muted); }
  void setCryKey(bool held) override { gate_.setCryKey(held); }
  void noteLevel(const std::string& key, double db) override;

  // ---- Mute, deafen, volumes, the microphone test, the level loop (voice_levels.cpp)
  void SetMute(bool on) override;
  void SetDeafen(bool on) override;
  void SetUserVolume(const std::string& key, double volume) override;
  Status StartMicTest() override;
  void StopMicTest() override;
  void levelLoop() override;
  void wakeLevelLoop() override;
  // One tick of the level loop: false outside a call and the mic test, where it measured
  // nothing.
  bool levelTick();

  // ---- Cues (voice_cues.cpp)
  std::shared_ptr<const Cue> renderedCue(const std::string& name) override;
  void PlayChime(const std::string& name) override;
  void PlaySound(const std::string& name) override;
  void PlayLoop(const std::string& name) override;
  void StopLoop() override;

  // ---- Voice notes (voice_notes.cpp)
  static constexpr Duration kNoteEvery = std::chrono::milliseconds(100);
  static constexpr const char* kNoteBusy = "a voice message is being recorded already";
  static constexpr const char* kNoNote = "no voice message is being recorded";
  Status StartVoiceNote() override;
  Result<VoiceNote> StopVoiceNote() override;
  void CancelVoiceNote() override { endNote(); }
  // Takes the recording note from the engine and ends its reports; closes the microphone
  // the note opened when nothing else needs it. None when no note was recording.
  std::shared_ptr<NoteRecorder> endNote();

  // ---- Global keys (voice_keys.cpp)
  static constexpr Duration kRecordLimit = std::chrono::seconds(15);
  static constexpr const char* kCanceled = "canceled";
  void updatePTT() override;
  Result<std::string> RecordPTTKey() override { return recordChord(); }
  Result<std::string> RecordWarCryKey() override { return recordChord(); }
  void CancelPTTRecord() override;
  // A push-to-talk chord is bound.
  bool PTTActive();

  // ---- The war cry (voice_war_cry.cpp)
  static constexpr Duration kArmWait = std::chrono::seconds(5);
  static constexpr Duration kReadyAgain = std::chrono::milliseconds(850);
  static constexpr size_t kSealedPerMessage = 100;
  Status WarCryArm(const std::string& guild_id, const std::vector<std::string>& channel_ids) override;
  void WarCryDisarm() override;
  Status WarCrySet(bool on) override { return warCryUpdate(CryCause::set, on); }
  bool WarCryKeys(const media::WarCryKeys& keys) override;
  void warCrySessionEnded(bool rejoining) override;
  void warCryRearm() override;
  void onWarCryError(const std::string& code, const std::string& message) override;
  void onWarCryIn(const Json& value) override;
  void onWarCryEnded(const Json& value) override;
  void onWarCryTargets(const Json& value) override;
  // The war cry's key went down or up (a task of its own).
  void warCryKey(bool down);
  // The user mutes: a war cry that speaks stops.
  void warCryMuted();

  // ---- For the pipeline's other pieces and tests
  Status askMic();
  static constexpr Duration kLevelEvery = std::chrono::milliseconds(120);
  static constexpr const char* kTestInCall = "already in a voice channel \u2014 the live meter shows your mic";
  Mixer& mixer() { return *mixer_; }
  EchoRef& echoRef() { return *echo_ref_; }
  CaptureGate& gate() { return gate_; }
  SoundLadders& ladders() { return ladders_; }
  const CaptureClean& clean() const { return clean_; }
  std::shared_ptr<MicSender> micLocked() const { return mic_; }
  // The settings path waits for a capture frame under way before it frees what it took out
  // of the frames' view.
  bool viewWaitingForAFrame() const { return view_fence_.waiting(); }
  // The canceller's estimate of the echo in the last metered frame, dBFS (-96: none).
  double echoLevel() const { return echo_level_; }
  // The device object once made (no device operation through it under mu).
  std::shared_ptr<AudioIO> devicesNow();

 protected:
  // Receives each whole capture frame on the capture thread (the capture chain): a frame
  // of exactly 1920 samples is stereo studio sound, any other a mono voice frame. `at` is
  // when the microphone had it complete.
  virtual void onCaptureFrame(std::span<const int16_t> frame, int channels, TimePoint at);
  void voiceFrame(std::span<int16_t> frame, TimePoint at);
  void studioFrame(std::span<int16_t> frame);
  // The meters after a frame: "me" shows the level while the gate is open or the test runs.
  void meter(double level, bool open, bool test);
  void volume(std::span<int16_t> frame, double volume);
  void seen(std::string_view stage, std::span<const int16_t> frame) const {
    if (options_.spy) options_.spy(stage, frame);
  }
  // Publishes to the capture thread what its next frame reads (under mu, after any change
  // of it); a sender or note the view held and no longer does is released here, after
  // view_mu_ and after the frame under way, which may hold it.
  void publishLocked();
  // Builds the capture chain's stages for the settings as they stand, once: before the
  // first frame of any capture (every device object is made after it). Until then a change
  // of the settings is only published.
  void prepareCapture();
  // Through the call's mixer while live, else on the cue output at the output volume.
  virtual void toggleCue(const std::string& name);
  // Feeds a cue's frames into the mixer as a source of its own, on a task; nothing while a
  // cue of the same name is still fed, so a burst of asks plays it once on one task.
  void feedChime(const std::string& name, std::shared_ptr<const Cue> cue);
  void feedLoop(std::shared_ptr<LoopSound> loop);
  // A call or the microphone test runs: cues go through the call's mixer.
  bool cuesLive();
  // The cue at the output volume on the cue output.
  void outputCue(const Cue& cue);
  std::shared_ptr<CueOutput> cueOutput();

  Result<std::vector<AudioDevice>> deviceList(DeviceKind kind);
  // The device object, made on first need (outside mu).
  Result<std::shared_ptr<AudioIO>> ensureAudio();
  Status openMicLocked();   // the caller holds audio_op_
  void closeMicLocked();    // the caller holds audio_op_
  void stopAudioLocked();   // the caller holds audio_op_

  // One tick of the watchdog; `down` is the previous tick's verdict, then this one's.
  void watchTick(bool& down, std::string& last_error);

  // The keys' pieces (voice_keys.cpp); the caller holds keys_mu_.
  struct RecordWait;
  Result<std::string> recordChord();
  Result<Hotkey> bind(const std::string& what, const std::string& chord, std::function<void(bool)> fn);
  void updateMuteKeysLocked();
  void updateWarCryKeyLocked();
  void keyAction(int action);
  // Every binding goes (the engine closes).
  void dropKeys();

  // The war cry's pieces (voice_war_cry.cpp).
  Status warCryUpdate(CryCause cause, bool value);
  void emitWarCry();
  // Removes a waiter that gave up; asked clears with the last one while not armed.
  void dropWaiter(const std::shared_ptr<WarCryWaiter>& waiter);

  const VoiceAudioOptions options_;
  const std::shared_ptr<Mixer> mixer_ = std::make_shared<Mixer>();
  const std::shared_ptr<EchoRef> echo_ref_ = std::make_shared<EchoRef>();
  std::mutex audio_op_;

  CaptureGate gate_;
  SoundLadders ladders_{s_};
  std::atomic<bool> mic_cleaned_{false};
  std::atomic<double> echo_level_{-96};
  std::mutex clean_op_;
  bool capture_prepared_ = false;  // under clean_op_

  // What a capture frame reads, as the engine's state last stood (under view_mu_).
  struct CaptureView {
    CleanSettings clean;  // its suppression: "noise_suppression" alone
    double volume = 1;
    bool autoGain = true;
    bool micOn = false;
    bool micTest = false;
    bool warCry = false;  // the war cry is on and armed
    std::shared_ptr<MicSender> mic;
    std::shared_ptr<NoteRecorder> note;
  };
  SoundMutex view_mu_;
  CaptureView view_;
  FrameFence view_fence_;  // frames begin under view_mu_
  // A capture frame's copy of view_, from its start to its end. Its references go before
  // the frame tells its end, so what the settings path took out of view_ is freed there.
  struct Borrowed {
    explicit Borrowed(VoiceAudio& audio);
    ~Borrowed();
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    CaptureView view;

   private:
    VoiceAudio& audio_;
    uint64_t n_ = 0;
  };

  // Under the engine's mu.
  std::shared_ptr<AudioIO> audio_;
  bool mic_on_ = false;
  bool mic_test_ = false;
  uint64_t mic_gen_ = 0;
  // The call's microphone sender: the capture thread holds its own reference for a frame,
  // so a call that ends while a frame is in flight cannot pull it away (nor free it there:
  // publishLocked waits for that frame before it lets go).
  std::shared_ptr<MicSender> mic_;
  bool self_mute_ = false;
  bool self_deaf_ = false;
  std::shared_ptr<LoopSound> loop_;  // the one looped sound
  std::set<std::string> chiming_;    // the cues being fed into the mixer, by name
  // The recording voice note: the capture thread holds its own reference for a frame.
  std::shared_ptr<NoteRecorder> note_;
  bool note_mic_ = false;  // the microphone was opened for the note
  std::shared_ptr<RecordWait> record_cancel_;  // the chord recording that runs
  WarCryState cry_;

  // Under keys_mu_.
  std::mutex keys_mu_;
  Hotkey ptt_;
  std::vector<Hotkey> mute_keys_;
  std::string mute_keys_on_;  // the bindings they were made for
  Hotkey cry_key_;
  std::string cry_key_on_;    // the chord it was made for

  // The level loop sleeps outside a call and the mic test until publishLocked (which every
  // start of either calls) or the engine's close wakes it. level_wait_mu_ is a leaf.
  std::mutex level_wait_mu_;
  std::condition_variable level_wait_;
  bool level_wanted_ = false;

  // Under level_mu_ (a leaf).
  std::mutex level_mu_;
  std::map<std::string, double> levels_;
  double mic_peak_ = -96;
  bool mic_open_ = false;

  // The capture thread's own.
  CaptureClean clean_;
  std::vector<int16_t> work_;
  std::vector<int16_t> mono_;  // a studio frame mixed down for the note
};

// The audio side for the engine's options.
AudioFactory MakeVoiceAudio(VoiceAudioOptions options);

}  // namespace orvy::media
