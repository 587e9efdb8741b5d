#include "media/audio/mixer.h"

#include <algorithm>
#include <cmath>

namespace orvy::media {

namespace {

double ClampGain(double g) { return std::isnan(g) ? 0 : std::clamp(g, 0.0, 2.0); }

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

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

void Mixer::removeSourceIf(const std::string& key, const std::shared_ptr<MixerSource>& source) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it != sources_.end() && it->second == source) sources_.erase(it);
}

void Mixer::reset() {
  std::map<std::string, std::shared_ptr<MixerSource>> gone;
  std::lock_guard lock(mu_);
  gone.swap(sources_);
}

void Mixer::pushFrame(const std::string& key, std::span<const int16_t> samples, int channels) {
  if (samples.empty() || channels > 2) return;
  MixerSource::Frame f{std::vector<int16_t>(samples.begin(), samples.end()), channels};
  std::deque<MixerSource::Frame> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return;
  MixerSource& s = *it->second;
  if (f.ch <= 0) f.ch = s.channels;
  if (f.pcm.size() % static_cast<size_t>(f.ch) != 0) return;
  // A frame soon after an underrun means the source runs late; one that comes later is
  // the start of new speech.
  if (!s.fixed && !s.playing && s.queue.empty() && clock_ - s.underrun_at < kLateWindow) {
    s.target = std::min(s.target + 1, kMaxTarget);
    s.bumped_at = clock_;
    if (s.voice) s.late = true;
  }
  s.queue.push_back(std::move(f));
  while (s.queue.size() > static_cast<size_t>(s.target + kSlack)) {
    dropped.push_back(std::move(s.queue.front()));
    s.queue.pop_front();
  }
}

std::pair<int, bool> Mixer::backlog(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return {0, false};
  const MixerSource& s = *it->second;
  bool part = s.played > 0 && s.played < s.pending.pcm.size();
  return {static_cast<int>(s.queue.size()) + (part ? 1 : 0), true};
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
  if (a <= kKnee) return static_cast<int16_t>(std::trunc(x));
  double y = kKnee + kHeadroom * std::tanh((a - kKnee) / kHeadroom);
  y = std::min(std::trunc(y), 32767.0);
  return static_cast<int16_t>(x < 0 ? -y : y);
}

void Mixer::mixInto(std::span<int16_t> out) {
  const size_t n = out.size() / 2;
  std::lock_guard lock(mu_);
  clock_ += static_cast<int64_t>(n);
  if (acc_.size() < 2 * n) acc_.resize(2 * n);
  std::fill(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(2 * n), 0.0f);
  for (auto& [key, source] : sources_) {
    auto v = volumes_.find(key);
    drainLocked(*source, static_cast<int64_t>(n), v == volumes_.end() ? 1.0f : static_cast<float>(v->second));
  }
  for (size_t i = 0; i < 2 * n; ++i) out[i] = deaf_ ? 0 : softClip(static_cast<double>(acc_[i]) * output_);
}

void Mixer::drainLocked(MixerSource& s, int64_t n, float volume) {
  if (!s.fixed && s.target > 1 && clock_ - s.bumped_at > kShrinkAfter) {
    --s.target;
    s.bumped_at = clock_;
  }
  if (!s.playing) {
    if (s.queue.empty()) return;
    s.waited += n;
    if (s.queue.size() < static_cast<size_t>(s.target) && s.waited < int64_t{s.target} * kFrame) return;
    s.playing = true;
    s.waited = 0;
    if (s.late) {
      starved_ += clock_ - n - s.dry_at;
      s.late = false;
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    if (s.played >= s.pending.pcm.size()) {
      if (s.queue.empty()) {
        s.playing = false;
        s.underrun_at = clock_;
        s.dry_at = clock_ - n + i;
        return;
      }
      s.pending = std::move(s.queue.front());
      s.queue.pop_front();
      s.played = 0;
    }
    const int16_t* f = &s.pending.pcm[s.played];
    s.played += static_cast<size_t>(s.pending.ch);
    acc_[2 * i] += volume * f[0];
    acc_[2 * i + 1] += volume * f[s.pending.ch - 1];
  }
}

}  // namespace orvy::media
