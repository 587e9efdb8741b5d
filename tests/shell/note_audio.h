// A recording side for voice notes that hands over the note the test scripted.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "media/sides/absent_sides.h"
#include "shell/startup.h"

namespace orvy::shell::testing {

// The recording side: Stop hands over the next scripted note once.
struct Recorder {
  std::mutex mu;
  std::optional<media::VoiceNote> next;
  bool recording = false;
};

class NoteAudio final : public media::AbsentAudio {
 public:
  NoteAudio(media::EngineServices& s, std::shared_ptr<Recorder> r) : AbsentAudio(s), r_(std::move(r)) {}
  Status StartVoiceNote() override {
    std::lock_guard lock(r_->mu);
    if (r_->recording) return Error("a voice message is being recorded already");
    r_->recording = true;
    return Ok();
  }
  Result<media::VoiceNote> StopVoiceNote() override {
    std::lock_guard lock(r_->mu);
    if (!r_->recording || !r_->next) return Error("no voice message is being recorded");
    r_->recording = false;
    return *std::exchange(r_->next, std::nullopt);
  }
  void CancelVoiceNote() override {
    std::lock_guard lock(r_->mu);
    r_->recording = false;
  }

 private:
  std::shared_ptr<Recorder> r_;
};

std::function<void(Launch&)> WithRecorder(std::shared_ptr<Recorder> r) {
  return [r](Launch& l) {
    l.deps.engine.audio = [r](media::EngineServices& s) { return std::make_unique<NoteAudio>(s, r); };
  };
}

}  // namespace orvy::shell::testing
