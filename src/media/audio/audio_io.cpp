#include "media/audio/audio_io.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "common/text.h"

namespace orvy::media {

namespace {

constexpr int kPeriod = AudioContext::kPeriod;
constexpr int kRate = AudioContext::kRate;
// About what a playback stream keeps queued for its device (the PulseAudio streams ask for
// four periods). The echo reference takes a render to start sounding this long after it
// was asked for; the delay finder learns the rest, as long as this is the same for every
// render and no less than the time between two requests.
constexpr Duration kQueued = std::chrono::milliseconds(4 * kPeriod * 1000 / kRate);

// A device number the system puts in front of a name, as in "Microphone (2- USB Audio)".
std::string WithoutNumber(const std::string& name) {
  static const RE2 number(R"(\(\d+- )");
  std::string out = name;
  RE2::GlobalReplace(&out, number, "(");
  return out;
}

// Starts an opened stream into `slot`; a stream that does not start is closed again.
Status Started(Result<std::unique_ptr<AudioStream>> opened, const std::string& what,
               std::unique_ptr<AudioStream>& slot) {
  if (!opened.ok()) return Wrap("open " + what, opened.error());
  Status started = (*opened)->start();
  if (!started.ok()) {
    (*opened)->close();
    return Wrap("start " + what, started.error());
  }
  slot = std::move(*opened);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<AudioIO>> AudioIO::Make(AudioBackend& backend, Parts parts) {
  Result<std::shared_ptr<AudioContext>> ctx = backend.newContext();
  if (!ctx.ok()) return Wrap("audio context", ctx.error());
  return std::unique_ptr<AudioIO>(new AudioIO(std::move(parts), std::move(*ctx)));
}

AudioIO::AudioIO(Parts parts, std::shared_ptr<AudioContext> ctx) : parts_(std::move(parts)), ctx_(std::move(ctx)) {}

AudioIO::~AudioIO() { close(); }

// glibc records the owner of a locked mutex, so a device operation under the engine's
// state lock (which a stream callback may be waiting for) shows up at once, in every build:
// it would otherwise hang a close now and then, far from its cause.
void AudioIO::checkCaller() const {
  if (parts_.engine_mu != nullptr && parts_.engine_mu->native_handle()->__data.__owner == gettid()) {
    std::fputs("media: an audio device operation under the engine's state lock\n", stderr);
    std::abort();
  }
}

int AudioIO::matchDevice(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  std::string want = WithoutNumber(name);
  for (size_t i = 0; i < names.size(); ++i) {
    if (WithoutNumber(names[i]) == want) return static_cast<int>(i);
  }
  return -1;
}

Result<std::vector<AudioDevice>> AudioIO::devices(DeviceKind kind) {
  checkCaller();
  std::lock_guard lock(mu_);
  if (!ctx_) return Error("audio context closed");
  Result<std::vector<DeviceEntry>> list = ctx_->list(kind);
  if (!list.ok()) return list.error();
  std::vector<AudioDevice> out;
  for (const DeviceEntry& d : *list) out.push_back({std::string(CutUTF8(d.name, AudioContext::kMaxName)), d.is_default});
  return out;
}

std::optional<std::string> AudioIO::findDevice(DeviceKind kind, const std::string& name) {
  checkCaller();
  std::lock_guard lock(mu_);
  return findLocked(kind, name);
}

std::optional<std::string> AudioIO::findLocked(DeviceKind kind, const std::string& name) {
  if (name.empty() || !ctx_) return std::nullopt;
  Result<std::vector<DeviceEntry>> list = ctx_->list(kind);
  if (!list.ok()) return std::nullopt;
  std::vector<std::string> names;
  for (const DeviceEntry& d : *list) names.push_back(d.name);
  int i = matchDevice(names, name);
  if (i < 0) return std::nullopt;
  return (*list)[static_cast<size_t>(i)].id;
}

Status AudioIO::start(const std::string& input, const std::string& output, int channels) {
  checkCaller();
  std::lock_guard lock(mu_);
  if (!ctx_) return Error("audio context closed");
  closeCaptureLocked();
  closePlaybackLocked();
  ORVY_TRY(openCaptureLocked(input, channels));
  Status played = openPlaybackLocked(output);
  if (!played.ok()) closeCaptureLocked();
  return played;
}

Status AudioIO::listen(const std::string& output) {
  checkCaller();
  std::lock_guard lock(mu_);
  if (!ctx_) return Error("audio context closed");
  closeCaptureLocked();
  closePlaybackLocked();
  return openPlaybackLocked(output);
}

Status AudioIO::startCapture(const std::string& input, int channels) {
  checkCaller();
  std::lock_guard lock(mu_);
  if (!ctx_) return Error("audio context closed");
  if (capture_) return Ok();
  return openCaptureLocked(input, channels);
}

void AudioIO::stopCapture() {
  checkCaller();
  std::lock_guard lock(mu_);
  closeCaptureLocked();
}

void AudioIO::stop() {
  checkCaller();
  std::lock_guard lock(mu_);
  closeCaptureLocked();
  closePlaybackLocked();
}

void AudioIO::close() {
  checkCaller();
  std::lock_guard lock(mu_);
  closeCaptureLocked();
  closePlaybackLocked();
  if (ctx_) ctx_->close();
  ctx_.reset();
}

bool AudioIO::running(bool need_capture) {
  checkCaller();
  std::lock_guard lock(mu_);
  if (!playback_ || !playback_->isStarted()) return false;
  return !need_capture || (capture_ && capture_->isStarted());
}

bool AudioIO::returned() {
  checkCaller();
  std::lock_guard lock(mu_);
  if (!ctx_ || !playback_) return false;
  if (capture_ && in_missing_ && findLocked(DeviceKind::capture, in_name_)) return true;
  return out_missing_ && findLocked(DeviceKind::playback, out_name_).has_value();
}

bool AudioIO::inMissing() {
  std::lock_guard lock(mu_);
  return in_missing_;
}

bool AudioIO::outMissing() {
  std::lock_guard lock(mu_);
  return out_missing_;
}

Status AudioIO::openCaptureLocked(const std::string& input, int channels) {
  std::optional<std::string> id = findLocked(DeviceKind::capture, input);
  in_name_ = input;
  in_missing_ = !input.empty() && !id;
  auto framer = std::make_shared<CaptureFramer>(channels, parts_.on_frame, parts_.clock);
  auto stream = ctx_->openCapture(id.value_or(""), channels,
                                  [framer](std::span<const int16_t> samples) { (*framer)(samples); });
  return Started(std::move(stream), "microphone", capture_);
}

Status AudioIO::openPlaybackLocked(const std::string& output) {
  std::optional<std::string> id = findLocked(DeviceKind::playback, output);
  out_name_ = output;
  out_missing_ = !output.empty() && !id;
  auto scratch = std::make_shared<std::vector<int16_t>>();
  scratch->reserve(7680);
  // The echo reference learns when each render starts to sound from the stream's own pace,
  // not from when a busy machine let the request through.
  // The stream's first fill is asked for while it is still held, as long before it sounds
  // as a loaded machine takes to start it: remembered, it would stamp everything after it
  // early until the clock's window forgot it, seconds later, a move of the echo path then.
  // The clock starts over at the first render once the stream runs.
  struct Pace {
    StreamClock clock{kRate};
    int64_t asked = 0;  // frames rendered so far
    std::atomic<bool> running{false};
    bool timed = false;  // the clock started over since the stream runs
  };
  auto pace = std::make_shared<Pace>();
  auto stream = ctx_->openPlayback(
      id.value_or(""), [scratch, pace, mixer = parts_.mixer, echo = parts_.echo, clock = parts_.clock](
                           std::span<int16_t> out, int frames) {
        if (!pace->timed && pace->running.load(std::memory_order_acquire)) {
          pace->clock.restart();
          pace->timed = true;
        }
        // The system asks for what fills its buffer up: the end of a render is what it
        // wants by now, its start was wanted a render's length before. Stamped by its
        // start, the stream's pace followed the smallest render of the last seconds, and
        // a long one (the refill after an underrun) read as a stream gone early, a move of
        // the echo path. A sample sounds once what is queued before it has played.
        const int64_t from = pace->asked;
        if (frames > 0) pace->asked += frames;
        pace->clock.reached(pace->asked, clock ? clock() : TimePoint{});
        toSpeakers(*mixer, echo.get(), *scratch, out, frames, pace->clock.of(from) + kQueued);
      });
  Status started = Started(std::move(stream), "speakers", playback_);
  if (started.ok()) pace->running.store(true, std::memory_order_release);
  return started;
}

void AudioIO::closeCaptureLocked() {
  if (capture_) capture_->close();
  capture_.reset();
  in_missing_ = false;
}

void AudioIO::closePlaybackLocked() {
  if (playback_) playback_->close();
  playback_.reset();
}

void toSpeakers(Mixer& mixer, EchoRef* echo, std::vector<int16_t>& scratch, std::span<int16_t> out, int frames,
                TimePoint now) {
  if (frames <= 0) return;
  const size_t n = static_cast<size_t>(frames);
  const size_t c = out.size() / n;
  if (c == 0) return;
  if (scratch.size() < 2 * n) scratch.resize(std::max<size_t>(2 * n, 7680));
  std::span<int16_t> stereo(scratch.data(), 2 * n);
  mixer.mixInto(stereo);
  for (size_t i = 0; i < n; ++i) {
    int16_t l = stereo[2 * i], r = stereo[2 * i + 1];
    int16_t* f = &out[i * c];
    if (c == 1) {
      f[0] = static_cast<int16_t>((int32_t{l} + int32_t{r}) / 2);
      continue;
    }
    f[0] = l;
    f[1] = r;
    for (size_t k = 2; k < c; ++k) f[k] = 0;
  }
  if (echo != nullptr) echo->played(out.first(n * c), frames, now);
}

CaptureFramer::CaptureFramer(int channels, AudioIO::FrameFn on_frame, Clock clock)
    : channels_(channels), on_frame_(std::move(on_frame)), clock_(std::move(clock)), stream_(kRate) {
  pending_.reserve(static_cast<size_t>(kPeriod * channels_ * 4));
}

void CaptureFramer::operator()(std::span<const int16_t> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  received_ += static_cast<int64_t>(samples.size()) / channels_;
  stream_.reached(received_, clock_ ? clock_() : TimePoint{});
  const size_t whole = static_cast<size_t>(kPeriod * channels_);
  // The frames still pending end this far before the newest sample.
  int64_t end = received_ - static_cast<int64_t>(pending_.size()) / channels_;
  size_t head = 0;
  while (pending_.size() - head >= whole) {
    end += kPeriod;
    if (on_frame_) on_frame_(std::span<const int16_t>(pending_.data() + head, whole), channels_, stream_.of(end));
    head += whole;
  }
  if (head > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head));
}

}  // namespace orvy::media
