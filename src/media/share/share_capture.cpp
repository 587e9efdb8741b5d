/*
 * Runs a screen share from opening its source to flushing its encoders. The start fills the slots
 * while no queue exists, publishes the queue, then starts the source, whose thread posts its
 * pictures there. Later changes of bitrate, quality and layers are posted to the same queue, so
 * they take turns with the pictures and need no lock around the slots; without a queue they do
 * nothing. mu_ covers just the queue pointer and the sink's hand-over. A stop silences the source
 * before it tears down on the queue.
 */
#include "media/share/share_capture.h"

#include "media/share/capture_bridge.h"
#include "media/share/share_pictures.h"

namespace orvy::media {

namespace {

constexpr int kJpegQuality = 55;

}  // namespace

ShareSink BridgeSink(std::weak_ptr<CaptureBridge> bridge) {
  ShareSink sink;
  sink.frame = [bridge](int layer, std::span<const uint8_t> bytes, bool key, bool fresh) {
    if (auto b = bridge.lock()) b->orvyShareFrame(layer, bytes, key, fresh);
  };
  sink.error = [bridge](std::string text, bool window_gone) {
    if (auto b = bridge.lock()) b->orvyShareError(std::move(text), window_gone);
  };
  sink.audio = [bridge](std::span<const int16_t> stereo) {
    if (auto b = bridge.lock()) b->orvyShareAudio(stereo);
  };
  return sink;
}

ShareCapture::ShareCapture(platform::ScreenSourceOpener opener, Options options)
    : opener_(std::move(opener)), options_(std::move(options)) {}

ShareCapture::~ShareCapture() { orvyStopShare(); }

void ShareCapture::Connect(ShareSink sink) {
  std::lock_guard lock(mu_);
  // Used from the next start on; a running share keeps the sink_ it copied.
  next_sink_ = std::move(sink);
}

std::shared_ptr<ShareQueue> ShareCapture::Queue() {
  std::lock_guard lock(mu_);
  return queue_;
}

int ShareCapture::orvyStartShare(uint32_t id, bool is_window, int32_t max_height, int32_t fps,
                                 int32_t bits_per_second, bool audio, bool* audio_ok, std::string* error,
                                 const CancelPtr& cancel) {
  // No source's sound on this platform yet: the bridge says so and shares the pictures.
  if (audio_ok) *audio_ok = false;
  if (Queue()) orvyStopShare();  // one share at a time: the bridge never asks for two
  auto fail = [&](int status, std::string text) {
    if (error) *error = std::move(text);
    return status;
  };
  auto opened = opener_(id, is_window, cancel);
  if (!opened.ok()) {
    const bool canceled = opened.error().is(ErrorKind::canceled);
    return fail(canceled ? NativeCapture::kStartCanceled : -1, opened.error().text());
  }
  std::unique_ptr<platform::ScreenSource> source = std::move(*opened);
  if (source->width() < 16 || source->height() < 16) {
    return fail(-1, is_window ? "that window is gone" : "display not found");
  }

  {
    std::lock_guard lock(mu_);
    sink_ = next_sink_;
  }
  source_width_ = source->width();
  source_height_ = source->height();
  top_fps_ = fps;
  max_height_ = max_height;
  capture_count_ = 0;
  box_ = FitShareSize(source_width_, source_height_, max_height, fps);
  last_capture_.reset();
  last_picture_.reset();
  // Nothing of the last run may leak into this one, such as a layer's wanted height or a pending
  // key request. Plain writes are enough, as no queue task runs yet.
  for (Slot& slot : slots_) {
    slot.session.reset();
    slot.width = slot.height = 0;
    slot.low_latency = false;
    slot.bitrate = 0;
    slot.wanted_height = slot.wanted_fps = 0;
    slot.failed = false;
    slot.key_request.store(false);
    slot.last_timestamp.reset();
    slot.last_encode = slot.last_fresh = TimePoint{};
    slot.last_fresh_capture = 0;
    slot.last_scaled.reset();
    slot.last_scaled_capture = 0;
  }
  slots_[0].bitrate = bits_per_second;
  refused_ = {};

  std::string why;
  // Only layer 0 is built here, and the share fails without it; layers 1 and 2 stay off until
  // orvyShareSetLayer asks for them.
  slots_[0].session = MakeEncoder(0, box_, fps, bits_per_second, &why);
  if (!slots_[0].session) return fail(-2, "could not create the video encoder");
  slots_[0].width = box_.width;
  slots_[0].height = box_.height;
  slots_[0].low_latency = slots_[0].session->low_latency();
  low_latency_.store(slots_[0].low_latency);

  window_id_.store(is_window ? id : 0);
  source_ = std::move(source);
  auto queue = std::make_shared<ShareQueue>();
  {
    // Published before the source starts, so a failed Start can be undone by orvyStopShare like a
    // running share.
    std::lock_guard lock(mu_);
    queue_ = queue;
  }
  platform::ScreenSource::Callbacks callbacks;
  // The source's thread only hands over: all of the picture's work is the queue's.
  callbacks.picture = [this, weak = std::weak_ptr<ShareQueue>(queue)](platform::ScreenPicture picture) {
    if (auto q = weak.lock()) q->Post([this, picture = std::move(picture)] { OnPicture(picture); });
  };
  callbacks.ended = [sink = sink_](std::string text, bool window_gone) {
    if (sink.error) sink.error(std::move(text), window_gone);
  };
  if (Status started = source_->Start(std::max(fps, 1), std::move(callbacks)); !started.ok()) {
    std::string text = started.error().text();
    orvyStopShare();
    return fail(-4, std::move(text));
  }
  ArmTimer(*queue, fps);
  // The sound is extra: without it the share goes on, and the bridge says so.
  if (audio && options_.sound && sink_.audio) {
    sound_ = options_.sound(id, is_window, sink_.audio);
    if (audio_ok) *audio_ok = sound_ != nullptr;
  }
  return 0;
}

void ShareCapture::ArmTimer(ShareQueue& queue, int32_t fps) {
  // 60 fps is clamped to 30 and gives 33,333,333 ns; 0 is clamped to 1 and gives a full second,
  // not a division by zero.
  auto interval = std::chrono::nanoseconds(1'000'000'000 / std::clamp(fps, 1, 30));
  repeat_interval_.store(std::chrono::duration_cast<Duration>(interval).count());
  if (options_.repeat_timer) queue.Arm(interval, interval / 10, [this] { RepeatTick(); });
}

void ShareCapture::Tick() {
  if (auto q = Queue()) q->Sync([this] { RepeatTick(); });
}

void ShareCapture::orvyStopShare() {
  if (sound_) sound_->Stop();
  sound_.reset();
  // The source first, so no picture is posted behind the teardown.
  if (source_) source_->Stop();
  window_id_.store(0);
  std::shared_ptr<ShareQueue> queue;
  {
    std::lock_guard lock(mu_);
    // Moved out first, so calls that arrive from now on find no queue and post nothing behind the
    // teardown.
    queue = std::move(queue_);
  }
  auto teardown = [this, &queue] {
    if (queue) queue->Disarm();
    source_.reset();
    // The encoders flush here: their last units reach the sink before the stop returns.
    for (Slot& slot : slots_) {
      TearDown(slot);
      slot.wanted_height = 0;
    }
    last_capture_.reset();
    last_picture_.reset();
  };
  // Runs on the queue so it cannot overlap a picture's work; with no queue, or when Sync returns
  // false, the caller runs it itself. That also covers a stop with no share running.
  if (!queue || !queue->Sync(teardown)) teardown();
  if (queue) queue->Close();
  repeat_interval_.store(0);
}

void ShareCapture::orvyShareSetBitrate(int32_t layer, int32_t bps) {
  // The cast turns a negative layer into a huge number (-1 becomes 4294967295), so one comparison
  // rejects both ends.
  if (static_cast<uint32_t>(layer) >= kLayers) return;
  if (auto q = Queue()) {
    q->Post([this, layer, bps] {
      Slot& slot = slots_[layer];
      slot.bitrate = bps;
      if (slot.session) (void)slot.session->SetBitrate(bps);  // one below 1 kbit/s is left out
    });
  }
}

void ShareCapture::orvyShareSetQuality(int32_t max_height, int32_t fps) {
  auto q = Queue();
  if (!q) return;
  // A task holding its own queue strongly would keep that queue alive, so it holds it weakly and
  // locks it just to re-arm the timer.
  q->Post([this, max_height, fps, weak = std::weak_ptr<ShareQueue>(q)] {
    if (!source_) return;
    ShareSize fit = FitShareSize(source_width_, source_height_, max_height, fps);
    // Too small a fit leaves the earlier size and rate as they were.
    if (fit.width < 16 || fit.height < 16) return;
    int32_t old = top_fps_;
    top_fps_ = fps;  // the encoder measures the pictures' rate from their times: it needs no word
    if (fps != old) {
      if (auto queue = weak.lock()) ArmTimer(*queue, fps);
    }
    if (fit == box_ && max_height == max_height_ && fps == old) return;
    max_height_ = max_height;
    if (fps != old) source_->SetFps(std::max(fps, 1));
    SetPictureBox(fit);
  });
}

void ShareCapture::orvyShareSetLayer(int32_t layer, int32_t height, int32_t fps, int32_t bps) {
  // Layer 0 follows orvyShareSetQuality instead and cannot be switched off here.
  if (layer != 1 && layer != 2) return;
  auto q = Queue();
  if (!q) return;
  q->Post([this, layer, height, fps, bps] {
    Slot& slot = slots_[layer];
    if (height < 1) {
      TearDown(slot);
      slot.wanted_height = 0;
      slot.failed = false;
      return;
    }
    // A layer coming back from off starts with clean times; one that stays on keeps them across a
    // change of size or rate.
    bool was_off = slot.wanted_height < 1;
    if (was_off) {
      slot.last_fresh = TimePoint{};
      slot.last_fresh_capture = 0;
      slot.last_timestamp.reset();
      slot.last_encode = TimePoint{};
    }
    // A new bitrate alone does not retry a layer that could not be built.
    if (was_off || height != slot.wanted_height || fps != slot.wanted_fps) slot.failed = false;
    slot.wanted_height = height;
    slot.bitrate = bps;
    slot.wanted_fps = fps;
    if (slot.session) (void)slot.session->SetBitrate(bps);
  });
}

void ShareCapture::orvyShareForceKeyframe(int32_t layer) {
  if (static_cast<uint32_t>(layer) >= kLayers) return;
  // Set directly, not through the queue, since the flag is atomic; requests made before it is read
  // merge into one.
  slots_[layer].key_request.store(true);
}

int ShareCapture::orvySharePicture(int32_t max_width, std::string* jpeg) {
  if (jpeg) jpeg->clear();
  auto q = Queue();
  if (!q) return 0;
  std::optional<VideoPicture> last;
  // Only the hand-over of last_picture_ uses the queue; the JPEG is made on the caller's thread
  // and does not hold up pictures. No share, no picture yet or a failed JPEG all give 0 and leave
  // the string empty.
  if (!q->Sync([&] { last = last_picture_; }) || !last) return 0;
  std::string out = JpegOfI420(*last, max_width, kJpegQuality);
  if (out.empty()) return 0;
  if (jpeg) *jpeg = std::move(out);
  return 1;
}

}  // namespace orvy::media
