// The capture chain of VoiceAudio: every capture frame on the capture thread, from one
// copy of what the engine published to it to the microphone sender; the publishing, the
// settings' hand-over, the studio switch and the sound budget's hand-overs.
#include <cmath>

#include "common/log.h"
#include "media/sides/engine_services.h"
#include "media/audio/level.h"
#include "media/audio/voice_audio.h"

namespace orvy::media {

namespace {

constexpr size_t kStudioSamples = 1920;  // 960 stereo pairs

CleanSettings CleanOf(const VoiceSettings& v) {
  return {.echoCancellation = v.echo_cancellation,
          .suppression = v.noise_suppression,
          .strong = v.noise_model == "strong",
          .noiseStrength = v.noise_strength,
          .autoSensitivity = v.auto_sensitivity};
}

}  // namespace

Result<std::shared_ptr<OpusEncoder>> VoiceAudio::newOpusEncoder(int64_t bps) { return NewOpusEncoder(bps); }

void VoiceAudio::publishLocked() {
  const VoiceSettings& v = s_.fields().settings;
  CaptureView next{.clean = CleanOf(v),
                   .volume = v.input_volume,
                   .autoGain = v.auto_gain,
                   .micOn = mic_on_,
                   .micTest = mic_test_,
                   .warCry = cry_.on && cry_.armed,
                   .mic = mic_,
                   .note = note_};
  uint64_t last = 0;
  bool freed = false;
  {
    std::lock_guard lock(view_mu_);
    std::swap(view_, next);
    last = view_fence_.begun();
    freed = (next.mic && next.mic != view_.mic) || (next.note && next.note != view_.note);
  }
  // A frame under way may hold the only other reference to the sender or the note taken
  // out: it ends first, so they are freed here and never on the capture thread.
  if (freed) view_fence_.await(last);
  wakeLevelLoop();
}

VoiceAudio::Borrowed::Borrowed(VoiceAudio& audio) : audio_(audio) {
  std::lock_guard lock(audio.view_mu_);
  view = audio.view_;
  n_ = audio.view_fence_.begin();
}

VoiceAudio::Borrowed::~Borrowed() {
  view.mic.reset();
  view.note.reset();
  audio_.view_fence_.end(n_);
}

void VoiceAudio::settingsChanged() {
  std::lock_guard op(clean_op_);
  CleanSettings clean;
  {
    std::lock_guard lock(s_.mu());
    publishLocked();
    clean = CleanOf(s_.fields().settings);
  }
  clean.suppression = clean.suppression && !mic_cleaned_;
  if (capture_prepared_) clean_.prepare(clean);
}

void VoiceAudio::prepareCapture() {
  {
    std::lock_guard op(clean_op_);
    if (capture_prepared_) return;
    capture_prepared_ = true;
  }
  settingsChanged();
}

void VoiceAudio::SetMicCleaned(bool cleaned) {
  mic_cleaned_ = cleaned;
  settingsChanged();
}

void VoiceAudio::onCaptureFrame(std::span<const int16_t> frame, int, TimePoint at) {
  // The device hands a read-only view; the chain works in place on its own copy, which
  // keeps its capacity from the first frame on.
  work_.assign(frame.begin(), frame.end());
  if (work_.size() == kStudioSamples) {
    studioFrame(work_);
  } else {
    voiceFrame(work_, at);
  }
}

void VoiceAudio::voiceFrame(std::span<int16_t> frame, TimePoint at) {
  Borrowed borrowed(*this);
  CaptureView& snap = borrowed.view;
  snap.clean.suppression = snap.clean.suppression && !mic_cleaned_;
  Cleaned c = clean_.process(frame, snap.clean, at);
  volume(frame, snap.volume);
  // Before the gate: mute and a shut gate do not silence a note.
  if (snap.note) {
    snap.note->frame(frame, snap.autoGain);
    seen("note", frame);
  }
  if (!snap.micOn && !snap.micTest) return;

  const double level = levelDB(frame);
  seen("level", frame);
  if ((c.echo.echo != kSilenceDB || c.echo.residual != kSilenceDB) && snap.volume != 1) {
    // The echo levels compare with the level after the volume.
    const double gain = 20 * std::log10(std::max(snap.volume, 0.001));
    c.echo.echo += gain;
    c.echo.residual += gain;
  }
  echo_level_.store(c.echo.echo, std::memory_order_relaxed);
  GateAnswer gate = gate_.pass({.click = c.click,
                                .level = level,
                                .probability = c.voice,
                                .echo = c.echo.echo,
                                .residual = c.echo.residual});
  seen("gate", frame);
  meter(level, gate.open, snap.micTest);
  if (snap.micTest || !snap.mic) return;
  if (!snap.mic->tune(1, ladders_.micBps(), !ladders_.micNoFEC()).ok()) return;
  snap.mic->frame(frame, gate, snap.autoGain, snap.warCry);
  seen("send", frame);
}

void VoiceAudio::studioFrame(std::span<int16_t> frame) {
  Borrowed borrowed(*this);
  CaptureView& snap = borrowed.view;
  volume(frame, snap.volume);
  if (snap.note) {
    mono_.resize(frame.size() / 2);
    MixDown(frame, mono_);
    snap.note->frame(mono_, false);
    seen("note", mono_);
  }
  if (!snap.micOn && !snap.micTest) return;
  const double level = levelDB(frame);
  seen("level", frame);
  GateAnswer gate = gate_.passOpen();
  seen("gate", frame);
  meter(level, gate.open, snap.micTest);
  if (snap.micTest || !snap.mic) return;
  if (!snap.mic->tune(2, ladders_.studioBps(), false).ok()) return;
  gate.count = 2;
  snap.mic->frame(frame, gate, false, snap.warCry);
  seen("send", frame);
}

void VoiceAudio::volume(std::span<int16_t> frame, double volume) {
  if (volume == 1) return;
  ApplyVolume(frame, volume);
  seen("volume", frame);
}

void VoiceAudio::meter(double level, bool open, bool test) {
  {
    std::lock_guard lock(level_mu_);
    levels_["me"] = open || test ? level : kSilenceDB;
    mic_peak_ = std::max(mic_peak_, level);
    mic_open_ = mic_open_ || open;
  }
  seen("meter", {});
}

void VoiceAudio::noteLevel(const std::string& key, double db) {
  std::lock_guard lock(level_mu_);
  levels_[key] = db;
}

void VoiceAudio::updateStudio() {
  bool live = false;
  {
    std::lock_guard lock(s_.mu());
    live = s_.fields().settings.studio && ladders_.soundLocked().studio_kbps > 0 &&
           !s_.fields().channel_id.empty() && mic_on_;
    if (live == ladders_.studioLiveLocked()) return;
    ladders_.setStudioLiveLocked(live);
  }
  LogLine(live ? "media: our voice goes out as studio sound" : "media: our voice goes out as a voice again");
  s_.go([this] {
    restartMic();
    s_.emitMe();
  });
}

void VoiceAudio::restartMic() {
  Status st;
  {
    std::lock_guard op(audio_op_);
    {
      std::lock_guard lock(s_.mu());
      if (!mic_on_ && !mic_test_) return;
    }
    closeMicLocked();
    st = openMicLocked();
  }
  if (!st.ok()) s_.emitError(st.error());
}

}  // namespace orvy::media
