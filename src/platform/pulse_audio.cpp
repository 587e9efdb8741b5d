#include "platform/pulse_audio.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "platform/pulse_loop.h"
#include "platform/realtime_kit.h"

namespace orvy::platform {

namespace {

using media::AudioContext;
using media::CaptureFn;
using media::DeviceEntry;
using media::DeviceKind;
using media::RenderFn;

constexpr uint32_t kPlaybackPeriods = 4;
constexpr const char* kListsThread = "sound-lists";

// The streams' threads move the sound: under load, one at ordinary priority got the
// microphone's frames tens of milliseconds late and let the speakers run dry. Round-robin
// real-time at a priority below the sound server's own: through RealtimeKit, the desktop's
// way for an ordinary user, else directly where the system grants it, else a raised nice.
// Children never inherit it.
constexpr int kRealtimePriority = 4;
constexpr int kRaisedNice = -11;

// Raises the calling thread; logs once for the process what was granted.
void RaiseThisThread() {
  static std::atomic<bool> told{false};
  std::string granted;
  Result<int> kit = MakeRealtimeThroughKit(gettid(), kRealtimePriority);
  if (kit.ok()) {
    granted = "real-time through RealtimeKit (round-robin, priority " + std::to_string(*kit) + ")";
  } else {
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    if (int rc = pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param); rc == 0) {
      granted = "real-time (round-robin, priority " + std::to_string(kRealtimePriority) + ")";
    } else if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRaisedNice) == 0) {
      granted = "at a raised priority (nice " + std::to_string(kRaisedNice) + "): no real-time: " +
                std::string(std::strerror(rc));
    } else {
      granted = "at ordinary priority: " + std::string(std::strerror(errno));
    }
    granted += " (not through RealtimeKit: " + kit.error().text() + ")";
  }
  if (!told.exchange(true)) LogLine("media: the sound threads run " + granted);
}

struct ServerDefaults {
  std::string source, sink;
};

// With the loop locked.
Result<ServerDefaults> DefaultsLocked(PulseLoop& loop) {
  struct Q {
    PulseLoop* loop;
    ServerDefaults d;
  } q{&loop, {}};
  pa_operation* op = pa_context_get_server_info(
      loop.ctx(),
      [](pa_context*, const pa_server_info* info, void* ud) {
        auto* q = static_cast<Q*>(ud);
        if (info != nullptr) {
          if (info->default_source_name != nullptr) q->d.source = info->default_source_name;
          if (info->default_sink_name != nullptr) q->d.sink = info->default_sink_name;
        }
        q->loop->Signal();
      },
      &q);
  if (!loop.RunLocked(op)) return loop.LastError();
  return q.d;
}

struct Listed {
  std::string name, description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// With the loop locked: the sources (no monitors) or the sinks, in the server's order.
Result<std::vector<Listed>> ListLocked(PulseLoop& loop, DeviceKind kind) {
  struct Q {
    PulseLoop* loop;
    std::vector<Listed> out;
  } q{&loop, {}};
  pa_operation* op = nullptr;
  if (kind == DeviceKind::capture) {
    op = pa_context_get_source_info_list(
        loop.ctx(),
        [](pa_context*, const pa_source_info* info, int eol, void* ud) {
          auto* q = static_cast<Q*>(ud);
          if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
            q->out.push_back({info->name, info->description ? info->description : info->name, info->sample_spec,
                              info->channel_map});
          }
          if (eol != 0) q->loop->Signal();
        },
        &q);
  } else {
    op = pa_context_get_sink_info_list(
        loop.ctx(),
        [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
          auto* q = static_cast<Q*>(ud);
          if (eol == 0 && info != nullptr) {
            q->out.push_back({info->name, info->description ? info->description : info->name, info->sample_spec,
                              info->channel_map});
          }
          if (eol != 0) q->loop->Signal();
        },
        &q);
  }
  if (!loop.RunLocked(op)) return loop.LastError();
  return q.out;
}

// A stream on one of its context's connections. The callbacks run on the connection's
// thread with its lock held; close takes that lock, so it waits for a callback in flight.
class Stream final : public media::AudioStream {
 public:
  Stream(std::shared_ptr<PulseLoop> loop, DeviceKind kind, int channels, CaptureFn capture, RenderFn render)
      : loop_(std::move(loop)),
        kind_(kind),
        channels_(channels),
        capture_(std::move(capture)),
        render_(std::move(render)) {}
  ~Stream() override { close(); }

  // With the loop locked: connects; the stream stays corked until start.
  Status ConnectLocked(const std::string& id, const pa_channel_map& map) {
    pa_sample_spec ss{PA_SAMPLE_S16LE, static_cast<uint32_t>(AudioContext::kRate), static_cast<uint8_t>(channels_)};
    const char* title = kind_ == DeviceKind::capture ? "Orvy microphone" : "Orvy speakers";
    stream_ = pa_stream_new(loop_->ctx(), title, &ss, &map);
    if (stream_ == nullptr) return loop_->LastError();
    pa_stream_set_state_callback(stream_, &Stream::OnState, this);
    const uint32_t frame_bytes = static_cast<uint32_t>(2 * channels_);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // A stream on a chosen device must not be moved elsewhere when the device goes: it
    // fails instead, and the engine's watchdog reopens the devices and moves back when
    // the chosen one returns. One on the default follows the server's default.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (!id.empty()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    const char* dev = id.empty() ? nullptr : id.c_str();
    int rc = 0;
    if (kind_ == DeviceKind::capture) {
      attr.fragsize = AudioContext::kPeriod * frame_bytes;
      pa_stream_set_read_callback(stream_, &Stream::OnRead, this);
      rc = pa_stream_connect_record(stream_, dev, &attr, flags);
    } else {
      // With ADJUST_LATENCY the length is the whole way to the speaker, and the server
      // keeps about half of it in the sink: two periods left us one period (20 ms) of our
      // own, which a callback a little late on a busy machine ran dry. Each underrun stops
      // the stream until that buffer is full again, a gap in what is heard. Four keep two
      // periods ours.
      attr.tlength = kPlaybackPeriods * AudioContext::kPeriod * frame_bytes;
      attr.minreq = 1;
      // No prebuffering: an underrun no longer stops the stream until its buffer is full
      // again. A stopped stream plays everything after the gap that much later, so the
      // speakers' sound moved against the microphone's at every late callback of a busy
      // machine, a new echo path each time, and the caller heard themselves back while the
      // canceller learnt it again. Now the server plays silence for what came too late and
      // drops it when it comes, and each sample sounds when the device clock says. Start
      // and stop are the cork's.
      attr.prebuf = 0;
      pa_stream_set_write_callback(stream_, &Stream::OnWrite, this);
      rc = pa_stream_connect_playback(stream_, dev, &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return loop_->LastError();
    bool settled = loop_->WaitLocked([&] {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return Error("Timeout");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return loop_->LastError();
    return Ok();
  }

  int channels() const override { return channels_; }

  Status start() override {
    loop_->Lock();
    struct Q {
      PulseLoop* loop;
      int success = 0;
    } q{loop_.get()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* q = static_cast<Q*>(ud);
          q->success = success;
          q->loop->Signal();
        },
        &q);
    bool ok = loop_->RunLocked(op) && q.success != 0;
    Status st = ok ? Ok() : Status(loop_->LastError());
    if (ok) started_ = true;
    loop_->Unlock();
    return st;
  }

  bool isStarted() override { return started_ && !failed_ && !loop_->failed(); }

  // The stream ends before anything else of its connection: the server deletes it and says
  // so before close returns, and the connection stays for the context's next stream.
  void close() override {
    if (closed_.exchange(true)) return;
    loop_->Lock();
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      bool ended = !PA_STREAM_IS_GOOD(st);
      if (st == PA_STREAM_READY && pa_stream_disconnect(stream_) == 0) {
        ended = loop_->WaitLocked([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
      }
      // One the server may still be making or deleting would outlive us on the connection,
      // unowned: the context takes a new connection for its next stream.
      if (!ended) loop_->RetireLocked();
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_unref(stream_);
      stream_ = nullptr;
      if (kind_ == DeviceKind::playback) loop_->PlaybackEndedLocked();
    }
    loop_->Unlock();
    loop_.reset();
  }

 private:
  static void OnState(pa_stream* s, void* ud) {
    auto* self = static_cast<Stream*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->failed_ = true;
    self->loop_->Signal();
  }

  // What the server captured, hole by hole as silence. `readable` is all there is: nothing
  // arrives while the loop runs this, and asking the stream again would cost each period
  // another call into the library (each of which asks the kernel for our process id).
  static void OnRead(pa_stream* s, size_t readable, void* ud) {
    auto* self = static_cast<Stream*>(ud);
    const size_t frame_bytes = static_cast<size_t>(2 * self->channels_);
    while (readable > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      readable -= std::min(readable, bytes);
      size_t samples = bytes / frame_bytes * static_cast<size_t>(self->channels_);
      if (data == nullptr) {
        if (self->zeros_.size() < samples) self->zeros_.resize(samples);
        self->capture_(std::span<const int16_t>(self->zeros_.data(), samples));
      } else {
        self->capture_(std::span<const int16_t>(static_cast<const int16_t*>(data), samples));
      }
      pa_stream_drop(s);
    }
  }

  static void OnWrite(pa_stream* s, size_t nbytes, void* ud) {
    auto* self = static_cast<Stream*>(ud);
    const size_t frame_bytes = static_cast<size_t>(2 * self->channels_);
    while (nbytes >= frame_bytes) {
      void* data = nullptr;
      size_t bytes = nbytes;
      if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
      // After an underrun the server asks for what it missed as well, which may be more
      // than a render's buffers hold: it comes in renders of at most the stream's length.
      size_t frames = std::min({bytes, nbytes, size_t{kPlaybackPeriods} * AudioContext::kPeriod * frame_bytes}) /
                      frame_bytes;
      if (frames == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      auto* out = static_cast<int16_t*>(data);
      self->render_(std::span<int16_t>(out, frames * static_cast<size_t>(self->channels_)), static_cast<int>(frames));
      if (pa_stream_write(s, data, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= frames * frame_bytes;
    }
  }

  std::shared_ptr<PulseLoop> loop_;  // none after close
  const DeviceKind kind_;
  const int channels_;
  const CaptureFn capture_;
  const RenderFn render_;
  pa_stream* stream_ = nullptr;  // under the loop's lock
  std::vector<int16_t> zeros_;   // the loop thread's
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> closed_{false};
};

// The listings' connection and the streams' two, one for capture and one for playback, so
// the capture chain on the microphone's thread never delays the speakers' refills. A
// stream's connection stays for the next stream of its kind: a device reopened (the
// watchdog, the studio switch, a cue) never ends a connection, which PulseAudio 16 may not
// survive while our sound is still on its way through it (see kServerHoldsPlayed). A sound
// server that restarts (PipeWire's or PulseAudio's, crashed, restarted or swapped) fails
// them for good: each is made anew at its next use, so devices list again and a chosen
// device is found, without a restart of the program.
class Context final : public AudioContext {
 public:
  explicit Context(std::unique_ptr<PulseLoop> loop) : lists_(std::move(loop)) {}
  ~Context() override { close(); }

  Result<std::vector<DeviceEntry>> list(DeviceKind kind) override {
    std::lock_guard lock(mu_);
    Result<Devices> listed = listLocked(kind);
    // A server that went away between the check and the listing: once more, anew.
    if (!listed.ok() && lists_ && lists_->failed()) listed = listLocked(kind);
    if (!listed.ok()) return listed.error();
    const std::string& def = kind == DeviceKind::capture ? listed->defaults.source : listed->defaults.sink;
    std::vector<DeviceEntry> out;
    for (const Listed& l : listed->all) {
      out.push_back({l.name, std::string(CutUTF8(l.description, kMaxName)), l.name == def});
    }
    return out;
  }

  Result<std::unique_ptr<media::AudioStream>> openCapture(const std::string& id, int channels, CaptureFn fn) override {
    if (channels < 1 || channels > 2) return Error("Invalid argument");
    std::lock_guard lock(mu_);
    Result<std::shared_ptr<PulseLoop>> loop = connectionLocked(capture_, "sound-in");
    if (!loop.ok()) return loop.error();
    pa_channel_map map;
    pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
    PulseLoop* raw = loop->get();
    auto stream = std::make_unique<Stream>(std::move(*loop), DeviceKind::capture, channels, std::move(fn), nullptr);
    raw->Lock();
    Status st = stream->ConnectLocked(id, map);
    raw->Unlock();
    if (!st.ok()) return st.error();
    return std::unique_ptr<media::AudioStream>(std::move(stream));
  }

  // The device's own channels and their map, so the server mixes nothing.
  Result<std::unique_ptr<media::AudioStream>> openPlayback(const std::string& id, RenderFn fn) override {
    std::lock_guard lock(mu_);
    // Copied, not in shared memory (see PulseLoop::Connect): a period is a few kilobytes.
    Result<std::shared_ptr<PulseLoop>> loop = connectionLocked(playback_, "sound-out", true, true);
    if (!loop.ok()) return loop.error();
    PulseLoop* raw = loop->get();
    raw->Lock();
    Result<ServerDefaults> defaults = DefaultsLocked(*raw);
    Result<std::vector<Listed>> sinks = defaults.ok() ? ListLocked(*raw, DeviceKind::playback) : defaults.error();
    raw->Unlock();
    if (!sinks.ok()) return sinks.error();
    const std::string want = id.empty() ? defaults->sink : id;
    const Listed* sink = nullptr;
    for (const Listed& l : *sinks) {
      if (l.name == want) sink = &l;
    }
    if (sink == nullptr) return Error(pa_strerror(PA_ERR_NOENTITY));
    int channels = sink->spec.channels;
    auto stream = std::make_unique<Stream>(std::move(*loop), DeviceKind::playback, channels, nullptr, std::move(fn));
    raw->Lock();
    Status st = stream->ConnectLocked(id.empty() ? "" : sink->name, sink->map);
    raw->Unlock();
    if (!st.ok()) return st.error();
    return std::unique_ptr<media::AudioStream>(std::move(stream));
  }

  // The connections go once their streams are closed; the playback connection waits out
  // what the server may still hold of its sound.
  void close() override {
    std::shared_ptr<PulseLoop> lists, capture, playback;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      lists.swap(lists_);
      capture.swap(capture_);
      playback.swap(playback_);
    }
  }

 private:
  struct Devices {
    ServerDefaults defaults;
    std::vector<Listed> all;
  };

  // With mu_ held: the connection in `slot`, made anew when there is none or it failed. A
  // stream connection's thread runs the stream's callbacks, raised as they need; a `copied`
  // one uses no shared memory (PulseLoop::Connect).
  Result<std::shared_ptr<PulseLoop>> connectionLocked(std::shared_ptr<PulseLoop>& slot, const char* thread,
                                                      bool streams = true, bool copied = false) {
    if (closed_) return Error("audio context closed");
    if (slot && !slot->failed() && !slot->retired()) return slot;
    slot.reset();  // its thread ends before a new connection is tried, unless a stream still holds it
    Result<std::unique_ptr<PulseLoop>> made = PulseLoop::Connect(thread, copied);
    if (!made.ok()) return made.error();
    slot = std::move(*made);
    if (streams) slot->RunOnThread(RaiseThisThread);
    return slot;
  }

  // With mu_ held.
  Result<Devices> listLocked(DeviceKind kind) {
    Result<std::shared_ptr<PulseLoop>> loop = connectionLocked(lists_, kListsThread, false);
    if (!loop.ok()) return loop.error();
    PulseLoop& l = **loop;
    l.Lock();
    Result<ServerDefaults> defaults = DefaultsLocked(l);
    Result<std::vector<Listed>> listed = defaults.ok() ? ListLocked(l, kind) : defaults.error();
    l.Unlock();
    if (!listed.ok()) return listed.error();
    return Devices{std::move(*defaults), std::move(*listed)};
  }

  std::mutex mu_;  // guards the connections and closed_, and serialises the listings and opens
  std::shared_ptr<PulseLoop> lists_, capture_, playback_;  // none after close or a failed connection
  bool closed_ = false;
};

class Backend final : public media::AudioBackend {
 public:
  Result<std::shared_ptr<AudioContext>> newContext() override {
    Result<std::unique_ptr<PulseLoop>> loop = PulseLoop::Connect(kListsThread);
    if (!loop.ok()) return loop.error();
    return std::shared_ptr<AudioContext>(std::make_shared<Context>(std::move(*loop)));
  }
};

}  // namespace

std::shared_ptr<media::AudioBackend> NewPulseAudio() { return std::make_shared<Backend>(); }

}  // namespace orvy::platform
