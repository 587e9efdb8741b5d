// VirtualAudio: a sound system for tests. A table of capture and playback devices that the
// test changes at will (a device that goes away fails the streams on it), a manual device
// clock (Run), callbacks on a device thread of its own, capture delivered in a cycle of
// chunk sizes (441, 1024, 7...), scripted failures of the context, opening and starting,
// a stall switch (time passes, no callback comes), and an acoustic path for the echo
// canceller: mic = near + noise + gain x played(t - delay), with the two clocks drifting
// apart and a sudden offset.
//
// Locks: mu_ guards the device table, the scripts and the stream list; each stream's
// cb_mu is held around its callback and by its close, so close returns after the last
// callback. The device thread takes mu_ only between callbacks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/audio_backend.h"

namespace orvy::media::testing {

class VirtualAudio final : public AudioBackend {
 public:
  struct Device {
    std::string id, name;
    int channels = 2;
  };
  // What the microphone hears at device frame t: near(t) + noise + gain x the first
  // channel played at t x (1 - drift) + offset - delay (silence where nothing was played
  // yet). SetAcoustics between runs makes a sudden change.
  struct Acoustics {
    std::function<int16_t(int64_t frame)> near;  // the talker; none: silence
    int noise = 0;                               // uniform noise amplitude
    double gain = 0;                             // of the played signal
    int64_t delay = 0;                           // speaker to microphone, in frames
    double drift_ppm = 0;                        // the playback clock runs this much slower
    int64_t offset = 0;                          // a sudden shift of the played clock
  };
  // One stream ever opened, for the test to look at.
  struct Opened {
    DeviceKind kind;
    std::string id;  // as asked ("" = default)
    std::string device;  // the device it landed on
    int channels = 0;
  };

  VirtualAudio() : thread_([this] { Loop(); }) {}
  ~VirtualAudio() override {
    {
      std::lock_guard lock(jobs_mu_);
      done_ = true;
    }
    jobs_cv_.notify_all();
    thread_.join();
  }

  // ---- The device table
  void Add(DeviceKind kind, Device d, bool make_default = false) {
    std::lock_guard lock(mu_);
    auto& list = Table(kind);
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Device& x) { return x.id == d.id; }), list.end());
    list.push_back(d);
    if (make_default || Default(kind).empty()) Default(kind) = d.id;
  }
  // The device goes away; its streams fail. The default moves to the first one left.
  void Remove(DeviceKind kind, const std::string& id) {
    std::lock_guard lock(mu_);
    auto& list = Table(kind);
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Device& x) { return x.id == id; }), list.end());
    if (Default(kind) == id) Default(kind) = list.empty() ? "" : list.front().id;
    for (auto& s : streams_) {
      if (s->kind == kind && s->device == id) s->failed = true;
    }
  }

  // ---- Scripts
  void FailContext(std::optional<std::string> error) { Set(fail_context_, std::move(error)); }
  void FailOpen(DeviceKind kind, std::optional<std::string> error) { Set(fail_open_[int(kind)], std::move(error)); }
  void FailStart(DeviceKind kind, std::optional<std::string> error) { Set(fail_start_[int(kind)], std::move(error)); }
  // Capture comes in chunks of these many frames, in turn.
  void SetChunks(std::vector<int> frames) {
    std::lock_guard lock(mu_);
    chunks_ = std::move(frames);
  }
  void SetStall(bool stalled) { stalled_ = stalled; }
  void SetAcoustics(Acoustics a) {
    std::lock_guard lock(mu_);
    acoustics_ = std::move(a);
  }
  // Capture without acoustics: each sample is its frame number times 2 plus its channel,
  // so a shifted or torn frame shows.
  static int16_t Counter(int64_t frame, int ch) { return static_cast<int16_t>((frame * 2 + ch) % 30000); }

  // ---- The clock: d of device time on the device thread, in 20 ms steps; each step
  // renders one period on every started playback stream, then delivers the capture owed.
  void Run(std::chrono::milliseconds d) {
    int steps = static_cast<int>(d.count() / 20);
    std::promise<void> finished;
    auto f = finished.get_future();
    {
      std::lock_guard lock(jobs_mu_);
      jobs_.push_back([this, steps, &finished] {
        for (int i = 0; i < steps; ++i) Step();
        finished.set_value();
      });
    }
    jobs_cv_.notify_all();
    f.wait();
  }

  // ---- What happened
  std::vector<Opened> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Every sample the playback streams got, interleaved, with the last stream's channels.
  std::vector<int16_t> played() {
    std::lock_guard lock(mu_);
    return played_;
  }
  int playedChannels() {
    std::lock_guard lock(mu_);
    return played_ch_;
  }
  void ClearPlayed() {
    std::lock_guard lock(mu_);
    played_.clear();
  }
  size_t liveStreams() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(), [](auto& s) { return !s->closed; }));
  }

  Result<std::shared_ptr<AudioContext>> newContext() override {
    if (auto fail = Get(fail_context_)) return Error(*fail);
    return std::shared_ptr<AudioContext>(std::make_shared<Context>(*this));
  }

 private:
  struct State {
    DeviceKind kind;
    std::string device;
    int channels = 1;
    CaptureFn capture;
    RenderFn render;
    std::mutex cb_mu;  // held around a callback and by close
    bool closed = false;  // under cb_mu and mu_
    std::atomic<bool> started{false};
    std::atomic<bool> failed{false};
    // The device thread's own.
    int64_t base = -1;   // device frame of the first capture
    int64_t frames = 0;  // frames captured
    size_t next_chunk = 0;
  };

  class Stream final : public AudioStream {
   public:
    Stream(VirtualAudio& va, std::shared_ptr<State> st) : va_(va), st_(std::move(st)) {}
    ~Stream() override { close(); }
    int channels() const override { return st_->channels; }
    Status start() override {
      std::optional<std::string> fail = va_.Get(va_.fail_start_[int(st_->kind)]);
      if (fail) return Error(*fail);
      if (st_->failed) return Error("device gone");
      st_->started = true;
      return Ok();
    }
    bool isStarted() override { return st_->started && !st_->failed; }
    void close() override {
      std::lock_guard cb(st_->cb_mu);
      std::lock_guard lock(va_.mu_);
      st_->closed = true;
    }

   private:
    VirtualAudio& va_;
    std::shared_ptr<State> st_;
  };

  class Context final : public AudioContext {
   public:
    explicit Context(VirtualAudio& va) : va_(va) {}
    Result<std::vector<DeviceEntry>> list(DeviceKind kind) override {
      std::lock_guard lock(va_.mu_);
      if (closed_) return Error("context closed");
      std::vector<DeviceEntry> out;
      for (const Device& d : va_.Table(kind)) out.push_back({d.id, d.name, d.id == va_.Default(kind)});
      return out;
    }
    Result<std::unique_ptr<AudioStream>> openCapture(const std::string& id, int channels, CaptureFn fn) override {
      return va_.Open(DeviceKind::capture, id, channels, std::move(fn), nullptr);
    }
    Result<std::unique_ptr<AudioStream>> openPlayback(const std::string& id, RenderFn fn) override {
      return va_.Open(DeviceKind::playback, id, 0, nullptr, std::move(fn));
    }
    void close() override {
      std::lock_guard lock(va_.mu_);
      closed_ = true;
    }

   private:
    VirtualAudio& va_;
    bool closed_ = false;  // under va_.mu_
  };

  Result<std::unique_ptr<AudioStream>> Open(DeviceKind kind, const std::string& id, int channels, CaptureFn capture,
                                            RenderFn render) {
    std::lock_guard lock(mu_);
    if (fail_open_[int(kind)]) return Error(*fail_open_[int(kind)]);
    std::string want = id.empty() ? Default(kind) : id;
    const auto& list = Table(kind);
    auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.id == want; });
    if (it == list.end()) return Error("no such entity");
    auto st = std::make_shared<State>();
    st->kind = kind;
    st->device = it->id;
    st->channels = kind == DeviceKind::capture ? channels : it->channels;
    st->capture = std::move(capture);
    st->render = std::move(render);
    streams_.push_back(st);
    opened_.push_back({kind, id, it->id, st->channels});
    return std::unique_ptr<AudioStream>(new Stream(*this, st));
  }

  void Step() {
    if (stalled_) return;
    std::vector<std::shared_ptr<State>> live;
    int64_t at = 0;
    {
      std::lock_guard lock(mu_);
      streams_.erase(std::remove_if(streams_.begin(), streams_.end(), [](auto& s) { return s->closed; }), streams_.end());
      live = streams_;
      at = now_;
      heard_.resize(static_cast<size_t>(now_ + AudioContext::kPeriod), 0);
    }
    for (auto& s : live) {
      if (s->kind == DeviceKind::playback) Render(*s, at);
    }
    {
      std::lock_guard lock(mu_);
      now_ += AudioContext::kPeriod;
    }
    for (auto& s : live) {
      if (s->kind == DeviceKind::capture) Capture(*s);
    }
  }

  void Render(State& s, int64_t at) {
    std::vector<int16_t> out(static_cast<size_t>(AudioContext::kPeriod * s.channels), 0x5555);
    {
      std::lock_guard cb(s.cb_mu);
      if (s.closed || !s.started || s.failed) return;
      s.render(out, AudioContext::kPeriod);
    }
    std::lock_guard lock(mu_);
    played_.insert(played_.end(), out.begin(), out.end());
    played_ch_ = s.channels;
    for (int i = 0; i < AudioContext::kPeriod; ++i) {
      heard_[static_cast<size_t>(at + i)] = out[static_cast<size_t>(i * s.channels)];
    }
  }

  // Delivers, in the chunk cycle, what the stream owes up to now.
  void Capture(State& s) {
    for (;;) {
      std::vector<int16_t> samples;
      if (!s.started || s.failed) return;
      {
        std::lock_guard lock(mu_);
        if (s.base < 0) s.base = now_ - AudioContext::kPeriod;
        int chunk = chunks_.empty() ? AudioContext::kPeriod : chunks_[s.next_chunk % chunks_.size()];
        if (s.base + s.frames + chunk > now_) return;
        ++s.next_chunk;
        for (int i = 0; i < chunk; ++i) {
          for (int c = 0; c < s.channels; ++c) samples.push_back(MicSampleLocked(s, s.frames + i, c));
        }
      }
      {
        std::lock_guard cb(s.cb_mu);
        if (s.closed || !s.started || s.failed) return;
        s.capture(samples);
      }
      s.frames += static_cast<int64_t>(samples.size()) / s.channels;
    }
  }

  int16_t MicSampleLocked(const State& s, int64_t frame, int ch) {
    if (!acoustics_) return Counter(frame, ch);
    const Acoustics& a = *acoustics_;
    int64_t t = s.base + frame;
    double v = a.near ? a.near(t) : 0;
    if (a.noise > 0) v += std::uniform_int_distribution<int>(-a.noise, a.noise)(rng_);
    auto tp = static_cast<int64_t>(std::floor(static_cast<double>(t) * (1 - a.drift_ppm * 1e-6))) + a.offset - a.delay;
    if (tp >= 0 && tp < static_cast<int64_t>(heard_.size())) v += a.gain * heard_[static_cast<size_t>(tp)];
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }

  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobs_mu_);
        jobs_cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::vector<Device>& Table(DeviceKind kind) { return kind == DeviceKind::capture ? inputs_ : outputs_; }
  std::string& Default(DeviceKind kind) { return kind == DeviceKind::capture ? in_default_ : out_default_; }
  void Set(std::optional<std::string>& slot, std::optional<std::string> v) {
    std::lock_guard lock(mu_);
    slot = std::move(v);
  }
  std::optional<std::string> Get(const std::optional<std::string>& slot) {
    std::lock_guard lock(mu_);
    return slot;
  }

  std::mutex mu_;
  std::vector<Device> inputs_, outputs_;
  std::string in_default_, out_default_;
  std::optional<std::string> fail_context_;
  std::optional<std::string> fail_open_[2], fail_start_[2];
  std::vector<int> chunks_;
  std::optional<Acoustics> acoustics_;
  std::mt19937 rng_{7};
  std::vector<std::shared_ptr<State>> streams_;
  std::vector<Opened> opened_;
  std::vector<int16_t> played_;
  int played_ch_ = 0;
  std::vector<int16_t> heard_;  // first channel played at each device frame
  int64_t now_ = 0;             // device frames
  std::atomic<bool> stalled_{false};

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once everything above is there
};

}  // namespace orvy::media::testing
