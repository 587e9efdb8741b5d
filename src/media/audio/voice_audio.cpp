#include "media/audio/voice_audio.h"

#include <condition_variable>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "media/sides/engine_services.h"

namespace orvy::media {

VoiceAudio::VoiceAudio(EngineServices& services, VoiceAudioOptions options)
    : AbsentAudio(services),
      options_(std::move(options)),
      clean_({.echoRef = echo_ref_,
              .spawn = [&s = s_](std::function<void()> task) { s.go(std::move(task)); },
              .emitError = [&s = s_](const Error& e) { s.emitError(e); },
              .spy = options_.spy}) {
  if (options_.load_strong) clean_.setLoadStrong(options_.load_strong);
  // The capture thread's buffers at their largest (a stereo studio frame and its mix-down),
  // so that no switch allocates there.
  work_.reserve(1920);
  mono_.reserve(960);
  // What a frame reads, for the settings as they stand; the chain's stages (the echo
  // canceller, the denoiser and its model's memory, a few megabytes) wait for the first
  // opening of the sound, which a client that never speaks may never see.
  settingsChanged();
}

VoiceAudio::~VoiceAudio() { closeDevices(); }

AudioState VoiceAudio::stateLocked() const {
  AudioState st;
  st.mic_on = mic_on_;
  st.mic_test = mic_test_;
  st.self_mute = self_mute_;
  st.self_deaf = self_deaf_;
  st.sound = ladders_.soundLocked();
  st.studio_live = ladders_.studioLiveLocked();
  st.studio_bps = ladders_.studioLocked().now();
  st.cry_key_held = cry_.held;
  st.share_sound_bps = ladders_.shareSoundLocked().now();
  return st;
}

std::shared_ptr<AudioIO> VoiceAudio::devicesNow() {
  std::lock_guard lock(s_.mu());
  return audio_;
}

Result<std::shared_ptr<AudioIO>> VoiceAudio::ensureAudio() {
  // Every capture has its frames from the device object made here: the chain is ready
  // before the first of them.
  prepareCapture();
  if (std::shared_ptr<AudioIO> io = devicesNow()) return io;
  if (!options_.backend) return Error("audio context: no sound system in this build");
  AudioIO::Parts parts;
  parts.mixer = mixer_;
  parts.echo = echo_ref_;
  parts.on_frame = [this](std::span<const int16_t> frame, int channels, TimePoint at) {
    onCaptureFrame(frame, channels, at);
  };
  parts.clock = [&s = s_] { return s.now(); };
  parts.engine_mu = &s_.mu();
  // Connecting to the sound server may take a while: never under mu.
  Result<std::unique_ptr<AudioIO>> made = AudioIO::Make(*options_.backend, std::move(parts));
  if (!made.ok()) return made.error();
  std::shared_ptr<AudioIO> io = std::move(*made);
  std::shared_ptr<AudioIO> kept;
  {
    std::lock_guard lock(s_.mu());
    if (!audio_) audio_ = io;
    kept = audio_;
  }
  if (kept != io) io->close();  // another caller made one first
  return kept;
}

Result<std::vector<AudioDevice>> VoiceAudio::deviceList(DeviceKind kind) {
  Result<std::shared_ptr<AudioIO>> io = ensureAudio();
  if (!io.ok()) return io.error();
  return (*io)->devices(kind);
}

// The platform's answer, or a refusal when none comes within the limit: a prompt nobody
// answers must not hold the microphone switch for ever.
Status VoiceAudio::askMic() {
  if (!options_.permission) return Ok();
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> granted;
    bool expired = false;
  };
  auto w = std::make_shared<Wait>();
  StopFn stop = s_.after(options_.ask_limit, [w] {
    {
      std::lock_guard lock(w->mu);
      w->expired = true;
    }
    w->cv.notify_all();
  });
  options_.permission->ask([w](bool granted) {
    {
      std::lock_guard lock(w->mu);
      if (!w->granted) w->granted = granted;
    }
    w->cv.notify_all();
  });
  bool granted = false;
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->granted.has_value() || w->expired; });
    granted = w->granted.value_or(false);
  }
  stop();
  if (!granted) return Error(kMicOff);
  return Ok();
}

Status VoiceAudio::startAudio() {
  bool need_mic = false;
  {
    std::lock_guard lock(s_.mu());
    need_mic = mic_on_ || mic_test_;
  }
  if (need_mic) ORVY_TRY(askMic());
  std::lock_guard op(audio_op_);
  int channels = 1;
  std::string input, output;
  {
    std::lock_guard lock(s_.mu());
    if (s_.fields().channel_id.empty() && !mic_test_) return Ok();
    channels = ladders_.studioLiveLocked() ? 2 : 1;
    input = s_.fields().settings.input_device;
    output = s_.fields().settings.output_device;
  }
  echo_ref_->restart();
  Result<std::shared_ptr<AudioIO>> io = ensureAudio();
  if (!io.ok()) return io.error();
  return need_mic ? (*io)->start(input, output, channels) : (*io)->listen(output);
}

bool VoiceAudio::audioRunning() {
  std::shared_ptr<AudioIO> io;
  bool need_capture = false;
  {
    std::lock_guard lock(s_.mu());
    io = audio_;
    need_capture = mic_on_ || mic_test_;
  }
  return io && io->running(need_capture);
}

void VoiceAudio::stopAudio() {
  std::lock_guard op(audio_op_);
  stopAudioLocked();
}

void VoiceAudio::stopAudioLocked() {
  if (std::shared_ptr<AudioIO> io = devicesNow()) io->stop();
}

Status VoiceAudio::openMic() {
  ORVY_TRY(askMic());
  std::lock_guard op(audio_op_);
  return openMicLocked();
}

Status VoiceAudio::openMicLocked() {
  echo_ref_->restart();
  Result<std::shared_ptr<AudioIO>> io = ensureAudio();
  if (!io.ok()) return io.error();
  std::string input;
  int channels = 1;
  {
    std::lock_guard lock(s_.mu());
    input = s_.fields().settings.input_device;
    channels = ladders_.studioLiveLocked() ? 2 : 1;
  }
  return (*io)->startCapture(input, channels);
}

void VoiceAudio::closeMic() {
  std::lock_guard op(audio_op_);
  closeMicLocked();
}

void VoiceAudio::closeMicLocked() {
  if (std::shared_ptr<AudioIO> io = devicesNow()) io->stopCapture();
}

void VoiceAudio::closeDevices() {
  {
    std::lock_guard keys(keys_mu_);
    dropKeys();
  }
  CancelPTTRecord();
  std::lock_guard op(audio_op_);
  std::shared_ptr<AudioIO> io;
  std::shared_ptr<NoteRecorder> note;
  {
    std::lock_guard lock(s_.mu());
    io.swap(audio_);
    note = note_;
  }
  if (io) io->close();
  // The engine closes: the note's reports end now, not at their next tick.
  if (note) note->end();
}

void VoiceAudio::beginCallLocked(std::shared_ptr<rtc::LocalRtpTrack> track, std::shared_ptr<OpusEncoder> encoder,
                                 bool mic_on) {
  mic_.reset();
  if (track && encoder) mic_ = std::make_shared<MicSender>(std::move(track), std::move(encoder), s_.crypt());
  mic_test_ = false;
  mic_on_ = mic_on;
  ++mic_gen_;
  publishLocked();
}

void VoiceAudio::endCallLocked(bool keep_audio) {
  if (!keep_audio) mic_on_ = false;
  ++mic_gen_;
  publishLocked();
}

// Calls may overlap (the permission ask can wait): only the last one switches.
Status VoiceAudio::SetMic(const std::string& channel_id, bool on) {
  uint64_t gen = 0;
  {
    std::lock_guard lock(s_.mu());
    const std::string& current = s_.fields().channel_id;
    if (current.empty() || channel_id != current) return Error("not in that call");
    gen = ++mic_gen_;
  }
  if (on) ORVY_TRY(askMic());
  Status result;
  bool switched = false;
  {
    std::lock_guard op(audio_op_);
    {
      std::lock_guard lock(s_.mu());
      switched = mic_gen_ == gen && on != mic_on_;
      if (switched) mic_on_ = on;
      publishLocked();
    }
    if (switched && on) {
      result = openMicLocked();
      if (!result.ok()) {
        std::lock_guard lock(s_.mu());
        mic_on_ = false;
        publishLocked();
      }
    } else if (switched) {
      closeMicLocked();
    }
  }
  if (!switched) return result;
  if (!on) {
    if (Status kept = keepNoteMic(); !kept.ok()) {
      Logf("media: the voice message lost its mic: %s", Escape(kept.error().text()).c_str());
    }
  }
  updatePTT();
  updateStudio();
  return result;
}

AudioFactory MakeVoiceAudio(VoiceAudioOptions options) {
  return [options = std::move(options)](EngineServices& s) { return std::make_unique<VoiceAudio>(s, options); };
}

}  // namespace orvy::media
