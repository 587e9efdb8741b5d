// The cues of VoiceAudio: through the call's mixer while a call or the microphone test
// runs, each fed by a task of its own as a local mixer source; otherwise on the cue
// output. The looped sound fades in and out.
#include <algorithm>
#include <atomic>

#include "common/log.h"
#include "common/text.h"
#include "media/audio/cue_file.h"
#include "media/sides/engine_services.h"
#include "media/audio/voice_audio.h"

namespace orvy::media {

namespace {

// Names the mixer sources of cues and loops across the program.
std::atomic<uint64_t> cue_sources{0};

constexpr int kMostHeld = 3;  // frames of a cue the mixer holds at most
constexpr Duration kFeedEvery = std::chrono::milliseconds(10);

}  // namespace

std::shared_ptr<const Cue> VoiceAudio::renderedCue(const std::string& name) { return CueSet::Process().get(name); }

bool VoiceAudio::cuesLive() {
  std::lock_guard lock(s_.mu());
  return !s_.fields().channel_id.empty() || mic_test_;
}

std::shared_ptr<CueOutput> VoiceAudio::cueOutput() {
  return options_.cue_output ? options_.cue_output : CueOutput::Process(options_.backend);
}

void VoiceAudio::outputCue(const Cue& cue) {
  double volume = 1;
  std::string device;
  {
    std::lock_guard lock(s_.mu());
    volume = s_.fields().settings.output_volume;
    device = s_.fields().settings.output_device;
  }
  if (std::shared_ptr<CueOutput> out = cueOutput()) out->play(AtVolume(cue.pcm, volume), device);
}

void VoiceAudio::PlayChime(const std::string& name) {
  std::shared_ptr<const Cue> cue = renderedCue(name);
  if (cue && cuesLive()) feedChime(name, std::move(cue));
}

void VoiceAudio::PlaySound(const std::string& name) {
  std::shared_ptr<const Cue> cue = renderedCue(name);
  if (!cue || mixer_->deafened()) return;
  if (cuesLive()) {
    feedChime(name, std::move(cue));
  } else {
    outputCue(*cue);
  }
}

// Heard while deafened too: then on the cue output, which the deaf flag does not silence.
void VoiceAudio::toggleCue(const std::string& name) {
  std::shared_ptr<const Cue> cue = renderedCue(name);
  if (!cue) return;
  if (cuesLive() && !mixer_->deafened()) {
    feedChime(name, std::move(cue));
  } else {
    outputCue(*cue);
  }
}

void VoiceAudio::feedChime(const std::string& name, std::shared_ptr<const Cue> cue) {
  {
    std::lock_guard lock(s_.mu());
    if (!chiming_.insert(name).second) return;
  }
  s_.go([this, name, cue = std::move(cue)] {
    const std::string key = "chime:" + std::to_string(++cue_sources);
    mixer_->addLocalSource(key);
    const size_t frames = cue->frames();
    const TimePoint deadline = s_.now() + static_cast<int64_t>(frames) * EngineServices::kCueFrame + std::chrono::seconds(1);
    size_t next = 0;
    while (s_.now() < deadline) {
      auto [held, exists] = mixer_->backlog(key);
      if (!exists) break;  // the call's mixer was reset
      for (; held < kMostHeld && next < frames; ++held, ++next) {
        mixer_->pushFrame(key, std::span(cue->pcm).subspan(next * Cue::kFrameSamples, Cue::kFrameSamples), 1);
      }
      if (next == frames && held == 0) break;
      if (!s_.pause(kFeedEvery)) break;
    }
    mixer_->removeSource(key);
    std::lock_guard lock(s_.mu());
    chiming_.erase(name);
  });
}

void VoiceAudio::feedLoop(std::shared_ptr<LoopSound> loop) {
  s_.go([this, loop = std::move(loop)] {
    const std::string key = "loop:" + std::to_string(++cue_sources);
    mixer_->addLocalSource(key);
    std::vector<int16_t> frame(Cue::kFrameSamples);
    bool last = false;
    for (;;) {
      auto [held, exists] = mixer_->backlog(key);
      if (!exists) break;
      for (; held < kMostHeld && !last; ++held) {
        std::fill(frame.begin(), frame.end(), int16_t{0});
        for (int16_t& v : frame) {
          v = Mixer::softClip(loop->next());
          if (loop->done()) {
            last = true;  // the rest of this frame stays silent
            break;
          }
        }
        mixer_->pushFrame(key, frame, 1);
      }
      if (last && held == 0) break;
      if (!s_.pause(kFeedEvery)) break;
    }
    mixer_->removeSource(key);
  });
}

void VoiceAudio::PlayLoop(const std::string& name) {
  if (name != "hearth" || mixer_->deafened()) return;
  {
    std::lock_guard lock(s_.mu());
    if (loop_) return;
  }
  Result<std::vector<int16_t>> pcm = LoadCue(name);
  if (!pcm) {
    Logf("media: loop %s: %s", name.c_str(), Escape(pcm.error().text()).c_str());
    return;
  }
  auto loop = std::make_shared<LoopSound>();
  loop->pcm = std::move(*pcm);
  bool live = false;
  std::string device;
  {
    std::lock_guard lock(s_.mu());
    if (loop_) return;  // another appeared meanwhile
    live = !s_.fields().channel_id.empty() || mic_test_;
    loop->vol = live ? 1.0 : std::clamp(s_.fields().settings.output_volume, 0.0, 2.0);
    device = s_.fields().settings.output_device;
    loop_ = loop;
  }
  if (live) {
    feedLoop(std::move(loop));
  } else if (std::shared_ptr<CueOutput> out = cueOutput()) {
    out->playLoop(std::move(loop), device);
  }
}

void VoiceAudio::StopLoop() {
  std::shared_ptr<LoopSound> loop;
  {
    std::lock_guard lock(s_.mu());
    loop.swap(loop_);
  }
  if (loop) loop->stopped = true;
}

}  // namespace orvy::media
