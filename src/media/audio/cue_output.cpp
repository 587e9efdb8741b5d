/*
 * Mixes short cues and one looped sound into a device stream that lives for one run. play and
 * playLoop store their sound under mu_ and call run, which starts a device run unless one is
 * active. deviceRun opens a stream whose callback, fill, mixes the stored sounds, while its own
 * loop watches played_ to decide when to stop. The generation number ties a stream to its run, so
 * a callback left over from an ended run cannot use up sounds meant for the next.
 */
#include "media/audio/cue_output.h"

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "media/audio/mixer.h"

namespace orvy::media {

double LoopSound::next() {
  // A stop during the fade-in falls from the gain reached so far: from 0.5 it takes 9600 samples,
  // 0.2 s at 48 kHz, without a jump.
  gain = stopped ? std::max(gain - kOut, 0.0) : std::min(gain + kIn, 1.0);
  const double v = vol * gain * pcm[at];
  if (++at >= pcm.size()) at = 0;
  return v;
}

CueOutput::CueOutput(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.tick) parts_.tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  if (!parts_.spawn) parts_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

CueOutput::~CueOutput() {
  if (ctx_) ctx_->close();
}

std::shared_ptr<CueOutput> CueOutput::Process(const std::shared_ptr<AudioBackend>& backend) {
  static std::mutex mu;
  static std::shared_ptr<CueOutput>* one = new std::shared_ptr<CueOutput>();  // outlives every engine
  std::lock_guard lock(mu);
  // Without a backend nothing is made and the answer is null; a later call that brings one can
  // still make the output.
  if (!*one && backend) {
    Parts parts;
    parts.backend = backend;
    *one = std::make_shared<CueOutput>(std::move(parts));
  }
  return *one;
}

void CueOutput::play(std::vector<int16_t> samples, const std::string& device) {
  {
    std::lock_guard lock(mu_);
    playing_.push_back({std::move(samples), 0});
  }
  run(device);
}

void CueOutput::playLoop(std::shared_ptr<LoopSound> loop, const std::string& device) {
  {
    std::lock_guard lock(mu_);
    loop_ = std::move(loop);
  }
  run(device);
}

bool CueOutput::active() {
  std::lock_guard lock(mu_);
  return active_;
}

int64_t CueOutput::played() {
  std::lock_guard lock(mu_);
  return played_;
}

void CueOutput::run(const std::string& device) {
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // The device name is ignored in that case: the sound comes out of the device that the current
    // run opened.
    if (active_) return;  // the running device plays it
    active_ = true;
    gen = ++gen_;
  }
  parts_.spawn([self = shared_from_this(), device, gen] { self->deviceRun(device, gen); });
}

void CueOutput::deviceRun(const std::string& device, uint64_t gen) {
  // Held for the whole run. A new run can start as soon as active_ is false, and it waits here
  // until the old stream is closed.
  std::lock_guard dev(dev_mu_);
  auto fail = [this](const Error& e) {
    Logf("media: sound: %s", Escape(e.text()).c_str());
    std::lock_guard lock(mu_);
    // The sounds go too, or they would come out late with the next cue; clearing active_ lets that
    // cue try the device again.
    playing_.clear();
    loop_.reset();
    active_ = false;
  };
  if (!ctx_) {
    Result<std::shared_ptr<AudioContext>> made = parts_.backend ? parts_.backend->newContext()
                                                                : Error("no sound system in this build");
    if (!made) return fail(Wrap("audio context", made.error()));
    ctx_ = std::move(*made);
  }
  std::string id;  // the default unless a device has exactly that name
  if (Result<std::vector<DeviceEntry>> list = ctx_->list(DeviceKind::playback); list && !device.empty()) {
    for (const DeviceEntry& d : *list) {
      if (d.name == device) {
        id = d.id;
        break;
      }
    }
  }
  Result<std::unique_ptr<AudioStream>> stream =
      ctx_->openPlayback(id, [this, gen](std::span<int16_t> out, int frames) { fill(out, frames, gen); });
  if (!stream) return fail(Wrap("open speakers", stream.error()));
  if (Status st = (*stream)->start(); !st.ok()) {
    (*stream)->close();
    return fail(Wrap("start speakers", st.error()));
  }
  int idle = 0, stuck = 0, waiting = 0;
  int64_t last = 0, started = 0;
  {
    std::lock_guard lock(mu_);
    last = started = played_;
  }
  bool begun = false;  // the device took a period's worth since its start
  for (;;) {
    // Waits without mu_, which play and the callback need meanwhile.
    parts_.tick();
    std::lock_guard lock(mu_);
    const bool moved = played_ != last;
    last = played_;
    begun = begun || played_ - started >= AudioContext::kPeriod;
    if (!begun) {
      ++waiting;
    } else if (!playing_.empty() || loop_) {
      stuck = moved ? 0 : stuck + 1;
      idle = 0;
    } else {
      ++idle;
    }
    // At 20 ms a tick these are 120 ms idle, 1 s stuck and 5 s waiting. The check and the end of
    // the run share one lock, so a sound handed over just before is seen here and one just after
    // starts a new run.
    if (idle >= kIdleTicks || stuck >= kStuckTicks || waiting >= kStartTicks) {
      playing_.clear();
      loop_.reset();
      active_ = false;
      ++gen_;  // a late callback of this device writes silence
      break;
    }
  }
  (*stream)->close();
}

void CueOutput::fill(std::span<int16_t> out, int frames, uint64_t gen) {
  const size_t n = static_cast<size_t>(frames);
  // 1920 samples for 960 frames make 2 channels; an empty request must not divide by zero.
  const size_t channels = n == 0 ? 1 : out.size() / n;
  std::lock_guard lock(mu_);
  if (gen != gen_) {
    std::fill(out.begin(), out.end(), int16_t{0});
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (const Sound& s : playing_) {
      if (s.at + i < s.pcm.size()) sum += s.pcm[s.at + i];
    }
    if (loop_) {
      sum += loop_->next();
      if (loop_->done()) loop_.reset();
    }
    const int16_t v = Mixer::softClip(sum);
    // The mono mix goes to the first two channels; further ones stay silent.
    for (size_t c = 0; c < channels; ++c) out[i * channels + c] = c < 2 ? v : int16_t{0};
  }
  for (Sound& s : playing_) s.at += n;
  std::erase_if(playing_, [](const Sound& s) { return s.at >= s.pcm.size(); });
  played_ += frames;
}

}  // namespace orvy::media
