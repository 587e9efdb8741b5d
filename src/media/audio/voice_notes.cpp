// Voice notes of VoiceAudio: starting, stopping and cancelling the recording, the
// microphone a note keeps through calls and microphone tests, and the note's reporting
// task. The capture chain feeds the note (voice_capture.cpp).
#include "media/sides/engine_services.h"
#include "media/audio/voice_audio.h"

namespace orvy::media {

namespace {

// "voicenote:level" every 100 ms, "voicenote:full" once, until the note ends. It holds
// the services and the note only: the audio side may be gone before the task is joined.
void ReportNote(EngineServices& s, const std::shared_ptr<NoteRecorder>& note) {
  bool told_full = false;
  for (;;) {
    StopFn stop = s.after(VoiceAudio::kNoteEvery, [note] { note->wake(); });
    const bool going = note->awaitWake();
    stop();
    if (!going || s.closed()) return;
    NoteRecorder::Tick t = note->tick();
    s.emit("voicenote:level", Json{{"elapsed_ms", t.elapsed_ms}, {"level", t.peak}});
    if (t.full && !told_full) {
      told_full = true;
      s.emit("voicenote:full", Json::object());
    }
  }
}

}  // namespace

Status VoiceAudio::StartVoiceNote() {
  Result<std::shared_ptr<NoteRecorder>> made = NoteRecorder::Make(options_.note_packets);
  if (!made.ok()) return made.error();
  std::shared_ptr<NoteRecorder> note = std::move(*made);
  {
    std::lock_guard lock(s_.mu());
    if (note_) return Error(kNoteBusy);
    note_ = note;
    publishLocked();
  }
  if (Status st = keepNoteMic(); !st.ok()) {
    std::lock_guard lock(s_.mu());
    if (note_ == note) note_.reset();
    publishLocked();
    return st;
  }
  s_.go([&s = s_, note] { ReportNote(s, note); });
  return Ok();
}

Status VoiceAudio::keepNoteMic() {
  {
    std::lock_guard lock(s_.mu());
    if (!note_) return Ok();
  }
  ORVY_TRY(askMic());
  std::lock_guard op(audio_op_);
  std::shared_ptr<NoteRecorder> note;
  {
    std::lock_guard lock(s_.mu());
    note = note_;
  }
  if (!note) return Ok();
  ORVY_TRY(openMicLocked());
  bool unneeded = false;
  {
    std::lock_guard lock(s_.mu());
    if (note_ == note) {
      note_mic_ = true;
    } else {
      // The note ended while the microphone opened: its end could not close it.
      unneeded = !note_ && !mic_on_ && !mic_test_;
    }
  }
  if (unneeded) closeMicLocked();
  return Ok();
}

std::shared_ptr<NoteRecorder> VoiceAudio::endNote() {
  std::shared_ptr<NoteRecorder> note;
  bool close = false;
  {
    std::lock_guard lock(s_.mu());
    note.swap(note_);
    close = note_mic_ && !mic_on_ && !mic_test_;
    note_mic_ = false;
    publishLocked();
  }
  if (!note) return nullptr;
  note->end();
  if (close) closeMic();
  return note;
}

Result<VoiceNote> VoiceAudio::StopVoiceNote() {
  std::shared_ptr<NoteRecorder> note = endNote();
  if (!note) return Error(kNoNote);
  return note->finish();
}

}  // namespace orvy::media
