#include "platform/share_sound.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pulse_loop.h"

namespace orvy::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrameBytes = 4;  // two 16-bit channels
constexpr uint32_t kTickFrames = 480;  // 10 ms
// A stream is mixed once it holds this much, and again after it ran dry: the server hands
// monitor sound over in pieces of about a tick, not always on time. Each time a stream runs
// dry its cushion doubles, up to the most: a late server costs delay, not more gaps.
constexpr size_t kPrimeFrames = 3 * kTickFrames;
constexpr size_t kMostPrimeFrames = 16 * kTickFrames;
// A stream further ahead than this loses its oldest sound (its clock runs fast, or the
// mixer fell behind).
constexpr size_t kMostFrames = 20 * kTickFrames;
// After a stall longer than this the mixer starts counting anew instead of catching up.
constexpr uint32_t kMostDue = 10 * kTickFrames;

int32_t ProcessOf(const pa_sink_input_info& info) {
  const char* text = info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (text == nullptr) return 0;
  std::string_view s = text;
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  return ec == std::errc() && end == s.data() + s.size() && pid > 0 ? pid : 0;
}

class PulseShareSound final : public ShareSound {
 public:
  PulseShareSound(Options options, FramesFn frames, std::unique_ptr<PulseLoop> loop)
      : options_(options), frames_(std::move(frames)), loop_(std::move(loop)) {}
  ~PulseShareSound() override { Stop(); }

  // With the loop locked: asks to be told of streams, then records those playing now.
  Status BeginLocked() {
    pa_context* ctx = loop_->ctx();
    pa_context_set_subscribe_callback(ctx, &PulseShareSound::OnEvent, this);
    pa_operation* subscribe = pa_context_subscribe(
        ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT,
        [](pa_context*, int, void* ud) { static_cast<PulseLoop*>(ud)->Signal(); }, loop_.get());
    if (!loop_->RunLocked(subscribe)) {
      return loop_->LastError();
    }
    pa_operation* op = pa_context_get_sink_input_info_list(ctx, &PulseShareSound::OnInput, this);
    if (op != nullptr) pa_operation_unref(op);
    mixer_ = std::thread([this] { Mix(); });
    return Ok();
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    wake_.notify_all();
    if (mixer_.joinable()) mixer_.join();
    loop_->Lock();
    pa_context_set_subscribe_callback(loop_->ctx(), nullptr, nullptr);
    for (auto& [index, stream] : streams_) Forget(stream);
    streams_.clear();
    loop_->Unlock();
    // Joins the loop's thread, so no reply to a question still out can reach us.
    loop_.reset();
  }

  size_t recording() const override {
    std::lock_guard lock(mu_);
    return fifos_.size();
  }

 private:
  struct Fifo {
    std::deque<int16_t> samples;
    bool primed = false;
    size_t cushion = kPrimeFrames;
  };

  static void OnEvent(pa_context* ctx, pa_subscription_event_type_t type, uint32_t index, void* ud) {
    auto* self = static_cast<PulseShareSound*>(ud);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->Drop(index);
      return;
    }
    // New, or changed (moved to another sink, which ends a monitor on the old one).
    pa_operation* op = pa_context_get_sink_input_info(ctx, index, &PulseShareSound::OnInput, self);
    if (op != nullptr) pa_operation_unref(op);
  }

  static void OnInput(pa_context* ctx, const pa_sink_input_info* info, int eol, void* ud) {
    auto* self = static_cast<PulseShareSound*>(ud);
    if (eol != 0 || info == nullptr || self->streams_.count(info->index) != 0) return;
    int32_t pid = ProcessOf(*info);
    // Without a known owner a stream may be our own: leave it out.
    if (pid == 0 || pid == self->options_.own_pid) return;
    if (self->options_.only_pid != 0 && pid != self->options_.only_pid) return;
    self->Record(ctx, info->index);
  }

  // On the loop's thread: a record stream on the monitor of this one playback stream.
  void Record(pa_context* ctx, uint32_t input) {
    pa_sample_spec ss{PA_SAMPLE_S16LE, kRate, 2};
    pa_stream* s = pa_stream_new(ctx, "Orvy shared sound", &ss, nullptr);
    if (s == nullptr) return;
    if (pa_stream_set_monitor_stream(s, input) < 0) {
      pa_stream_unref(s);
      return;
    }
    pa_stream_set_read_callback(s, &PulseShareSound::OnRead, this);
    pa_stream_set_state_callback(s, &PulseShareSound::OnStreamState, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = kTickFrames * kFrameBytes;
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // No source named: the server records a monitored stream from its own sink's monitor.
    if (pa_stream_connect_record(s, nullptr, &attr, flags) < 0) {
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      return;
    }
    streams_[input] = s;
    std::lock_guard lock(mu_);
    fifos_[input];
  }

  static void OnStreamState(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseShareSound*>(ud);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
    self->Drop(pa_stream_get_monitor_stream(s));
  }

  static void OnRead(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseShareSound*>(ud);
    uint32_t input = pa_stream_get_monitor_stream(s);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      size_t samples = bytes / kFrameBytes * 2;
      {
        std::lock_guard lock(self->mu_);
        auto it = self->fifos_.find(input);
        if (it != self->fifos_.end()) {
          std::deque<int16_t>& q = it->second.samples;
          if (data == nullptr) {
            q.insert(q.end(), samples, 0);
          } else {
            auto* p = static_cast<const int16_t*>(data);
            q.insert(q.end(), p, p + samples);
          }
          if (q.size() > 2 * kMostFrames) q.erase(q.begin(), q.begin() + static_cast<long>(q.size() - 2 * kMostFrames));
        }
      }
      pa_stream_drop(s);
    }
  }

  // On the loop's thread, or under its lock.
  void Drop(uint32_t input) {
    auto it = streams_.find(input);
    if (it == streams_.end()) return;
    Forget(it->second);
    streams_.erase(it);
    std::lock_guard lock(mu_);
    fifos_.erase(input);
  }

  static void Forget(pa_stream* s) {
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }

  // The share's sound thread: every 10 ms, as much sound as the time passed asks for, each
  // primed stream adding what it holds, with saturation.
  void Mix() {
    Clock::time_point base = Clock::now();
    uint64_t sent = 0;
    std::vector<int32_t> sum;
    std::vector<int16_t> out;
    std::unique_lock lock(mu_);
    for (;;) {
      Clock::time_point next = base + std::chrono::microseconds((sent + kTickFrames) * 1'000'000 / kRate);
      if (wake_.wait_until(lock, next, [&] { return ending_; })) return;
      auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - base).count();
      uint64_t due_total = static_cast<uint64_t>(elapsed) * kRate / 1'000'000;
      uint64_t due = due_total - sent;
      if (due > kMostDue) {
        base = Clock::now();
        sent = 0;
        due = kTickFrames;
      }
      sent += due;
      if (fifos_.empty()) continue;
      sum.assign(due * 2, 0);
      for (auto& [input, fifo] : fifos_) {
        std::deque<int16_t>& q = fifo.samples;
        if (q.size() > kMostFrames * 2) q.erase(q.begin(), q.begin() + static_cast<long>(q.size() - kMostFrames * 2));
        if (!fifo.primed) {
          if (q.size() < fifo.cushion * 2) continue;
          fifo.primed = true;
        }
        size_t take = std::min(q.size(), sum.size());
        for (size_t i = 0; i < take; ++i) sum[i] += q[i];
        q.erase(q.begin(), q.begin() + static_cast<long>(take));
        if (take < sum.size()) {
          fifo.primed = false;
          fifo.cushion = std::min(fifo.cushion * 2, kMostPrimeFrames);
        }
      }
      out.resize(sum.size());
      for (size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
      lock.unlock();
      frames_(out);
      lock.lock();
    }
  }

  const Options options_;
  const FramesFn frames_;
  std::unique_ptr<PulseLoop> loop_;
  std::map<uint32_t, pa_stream*> streams_;  // under the loop's lock
  std::thread mixer_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;  // guards fifos_ and ending_; a leaf, never held while calling out
  std::condition_variable wake_;
  std::map<uint32_t, Fifo> fifos_;
  bool ending_ = false;
};

}  // namespace

Result<std::unique_ptr<ShareSound>> ShareSound::Start(Options options, FramesFn frames) {
  Result<std::unique_ptr<PulseLoop>> loop = PulseLoop::Connect("sound-share");
  if (!loop.ok()) return loop.error();
  PulseLoop* raw = loop->get();
  auto sound = std::make_unique<PulseShareSound>(options, std::move(frames), std::move(*loop));
  raw->Lock();
  Status st = sound->BeginLocked();
  raw->Unlock();
  if (!st.ok()) return st.error();
  return std::unique_ptr<ShareSound>(std::move(sound));
}

}  // namespace orvy::platform
