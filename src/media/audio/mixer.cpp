/*
 * Queues pushed sound per source and sums the sources into stereo on each render. pushFrame copies
 * samples into a source's free slot through queueLocked; mixInto advances the clock, lets
 * drainLocked add every source to acc_, then applies the output gain and the soft clip. The clock
 * counts rendered output frames, not wall time, and every wait, window and starvation figure is
 * measured in it. Functions ending in Locked expect mu_ to be held.
 */
#include "media/audio/mixer.h"

#include <algorithm>
#include <cmath>

namespace orvy::media {

namespace {

// NaN is caught first because std::clamp would hand it back unchanged, and it would then spoil the
// whole sum.
double ClampGain(double g) { return std::isnan(g) ? 0 : std::clamp(g, 0.0, 2.0); }

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Every slot starts on the spare stack; from then on each is in exactly one place: spare, queued
// or pending.
MixerSource::MixerSource() {
  for (size_t i = 0; i < kSlots; ++i) give(static_cast<uint8_t>(i));
}

std::shared_ptr<MixerSource> Mixer::addSource(const std::string& key) {
  auto s = std::make_shared<MixerSource>();
  bool screen = EndsWith(key, ":screen");
  s->channels = screen ? 2 : 1;
  s->voice = !screen;
  s->target = 2;
  std::lock_guard lock(mu_);
  s->bumped_at = clock_;
  sources_[key] = s;
  return s;
}

void Mixer::addLocalSource(const std::string& key) {
  auto s = std::make_shared<MixerSource>();
  s->channels = 1;
  s->target = 1;
  s->fixed = true;
  std::lock_guard lock(mu_);
  s->bumped_at = clock_;
  sources_.emplace(key, std::move(s));
}

void Mixer::removeSource(const std::string& key) {
  std::shared_ptr<MixerSource> gone;  // freed outside the lock
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return;
  gone = std::move(it->second);
  sources_.erase(it);
}

// Comparing the pointer keeps a late removal from taking out a newer source added under the same
// key.
void Mixer::removeSourceIf(const std::string& key, const std::shared_ptr<MixerSource>& source) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it != sources_.end() && it->second == source) sources_.erase(it);
}

void Mixer::reset() {
  // Declared before the lock and so destroyed after it is released: freeing the sources does not
  // hold up a render.
  std::map<std::string, std::shared_ptr<MixerSource>> gone;
  std::lock_guard lock(mu_);
  gone.swap(sources_);
}

void Mixer::pushFrame(const std::string& key, std::span<const int16_t> samples, int channels) {
  if (samples.empty() || channels > 2) return;
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return;
  MixerSource& s = *it->second;
  const int ch = channels <= 0 ? s.channels : channels;
  if (samples.size() % static_cast<size_t>(ch) != 0) return;
  const size_t most = static_cast<size_t>(MixerSource::kMostPerChannel * ch);
  // A stereo push of 2880 samples becomes a frame of 1920 and one of 960.
  for (size_t at = 0; at < samples.size(); at += most) {
    queueLocked(s, samples.subspan(at, std::min(most, samples.size() - at)), ch);
  }
}

void Mixer::queueLocked(MixerSource& s, std::span<const int16_t> samples, int ch) {
  static_assert(MixerSource::kSlots >= kMaxTarget + kSlack + 1, "the queue's most and the played frame");
  // A frame soon after an underrun means the source runs late; one that comes later is
  // the start of new speech.
  if (!s.fixed && !s.playing && s.queued == 0 && clock_ - s.underrun_at < kLateWindow) {
    s.target = std::min(s.target + 1, kMaxTarget);
    s.bumped_at = clock_;
    if (s.voice) s.late = true;
  }
  while (s.queued >= static_cast<size_t>(s.target + kSlack)) s.give(s.popFront());
  // At the largest target, 6, at most 9 frames are still queued here and one is being played, so
  // take finds a free slot among the 12.
  const uint8_t slot = s.take();
  MixerSource::Frame& f = s.ring[slot];
  std::copy(samples.begin(), samples.end(), f.pcm.begin());
  f.size = samples.size();
  f.ch = ch;
  s.order[(s.head + s.queued) % MixerSource::kSlots] = slot;
  ++s.queued;
}

std::pair<int, bool> Mixer::backlog(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return {0, false};
  const MixerSource& s = *it->second;
  bool part = s.pending != MixerSource::kNone && s.played > 0 && s.played < s.ring[s.pending].size;
  return {static_cast<int>(s.queued) + (part ? 1 : 0), true};
}

void Mixer::setVolume(const std::string& key, double gain) {
  std::lock_guard lock(mu_);
  volumes_[key] = ClampGain(gain);
}

void Mixer::setOutput(double gain) {
  std::lock_guard lock(mu_);
  output_ = ClampGain(gain);
}

void Mixer::setDeaf(bool deaf) {
  std::lock_guard lock(mu_);
  deaf_ = deaf;
}

bool Mixer::deafened() {
  std::lock_guard lock(mu_);
  return deaf_;
}

int64_t Mixer::starvedVoices() {
  std::lock_guard lock(mu_);
  return starved_;
}

int64_t Mixer::clock() {
  std::lock_guard lock(mu_);
  return clock_;
}

int16_t Mixer::softClip(double x) {
  double a = std::fabs(x);
  // Up to the knee samples pass unchanged; above it tanh bends them towards 32767, so 32767 itself
  // comes out as 31204.
  if (a <= kKnee) return static_cast<int16_t>(std::trunc(x));
  double y = kKnee + kHeadroom * std::tanh((a - kKnee) / kHeadroom);
  y = std::min(std::trunc(y), 32767.0);
  return static_cast<int16_t>(x < 0 ? -y : y);
}

void Mixer::mixInto(std::span<int16_t> out) {
  const size_t n = out.size() / 2;
  std::lock_guard lock(mu_);
  // Advanced before draining, so in drainLocked clock_ is the end of this render and clock_ - n
  // its start.
  clock_ += static_cast<int64_t>(n);
  if (acc_.size() < 2 * n) acc_.resize(2 * n);
  std::fill(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(2 * n), 0.0f);
  for (auto& [key, source] : sources_) {
    auto v = volumes_.find(key);
    drainLocked(*source, static_cast<int64_t>(n), v == volumes_.end() ? 1.0f : static_cast<float>(v->second));
  }
  // Sources are drained while deaf too, so no old backlog plays when hearing returns.
  for (size_t i = 0; i < 2 * n; ++i) out[i] = deaf_ ? 0 : softClip(static_cast<double>(acc_[i]) * output_);
}

void Mixer::drainLocked(MixerSource& s, int64_t n, float volume) {
  if (!s.fixed && s.target > 1 && clock_ - s.bumped_at > kShrinkAfter) {
    --s.target;
    s.bumped_at = clock_;
  }
  if (!s.playing) {
    if (s.queued == 0) return;
    s.waited += n;
    // Playing starts once the target is queued or its length has been waited out: with target 2, a
    // lone frame still plays after 1920 output frames.
    if (s.queued < static_cast<size_t>(s.target) && s.waited < int64_t{s.target} * kFrame) return;
    s.playing = true;
    s.waited = 0;
    if (s.late) {
      // Counts the silence from the exact frame the voice ran dry to the start of this render.
      starved_ += clock_ - n - s.dry_at;
      s.late = false;
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    // A finished slot is given back only when the next sample is needed, which may be in a later
    // render.
    if (s.pending == MixerSource::kNone || s.played >= s.ring[s.pending].size) {
      if (s.pending != MixerSource::kNone) s.give(s.pending);
      s.pending = MixerSource::kNone;
      if (s.queued == 0) {
        s.playing = false;
        s.underrun_at = clock_;
        // With n 960, clock_ 9600 and i 240, the source ran dry at 8880.
        s.dry_at = clock_ - n + i;
        return;
      }
      s.pending = s.popFront();
      s.played = 0;
    }
    const MixerSource::Frame& f = s.ring[s.pending];
    const int16_t* at = &f.pcm[s.played];
    s.played += static_cast<size_t>(f.ch);
    acc_[2 * i] += volume * at[0];
    // For mono this is the same sample as on the left; for stereo it is the second of the pair.
    acc_[2 * i + 1] += volume * at[f.ch - 1];
  }
}

}  // namespace orvy::media
