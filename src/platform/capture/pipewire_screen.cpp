/*
 * Reads a shared screen from a PipeWire stream and hands out its pictures, paced to the asked
 * frame rate. The opener gets a cast from the portal, connects to its node and waits for the
 * format; Start then lets pictures through. On the loop thread OnProcess copies the newest buffer
 * into an own one as the pending picture, and ArmOrDeliver gives it at once or leaves it to a
 * timer. The loop's lock covers this state, while mu_ covers the format wait. End reports that the
 * stream is over, and Stop takes everything down.
 */
#include "platform/capture/pipewire_screen.h"

#include <libyuv/convert_argb.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace orvy::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFormatWait = std::chrono::seconds(5);
// The largest side offered to the producer and accepted from it. It also keeps a picture's byte
// count within an int: 8192 * 4 * 8192 = 268,435,456.
constexpr int32_t kMaxSide = 8192;

void InitPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The part of a buffer that is the picture.
struct Crop {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// The buffer's crop region when it has a valid one inside the format's size; else the
// whole buffer.
Crop CropOf(spa_buffer* buf, int32_t width, int32_t height) {
  Crop whole{0, 0, width, height};
  const auto* region =
      static_cast<const spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
  if (region == nullptr || !spa_meta_region_is_valid(region)) return whole;
  const spa_region& r = region->region;
  // The sums are made in 64 bits so they cannot wrap. A crop at x = 100 of width 1900 in a
  // 1920-wide buffer would reach 2000, so the whole buffer is used.
  if (r.position.x < 0 || r.position.y < 0 || int64_t(r.position.x) + r.size.width > width ||
      int64_t(r.position.y) + r.size.height > height) {
    return whole;
  }
  return Crop{r.position.x, r.position.y, static_cast<int32_t>(r.size.width), static_cast<int32_t>(r.size.height)};
}

// The stream's record. The loop thread's callbacks run with the thread loop's lock held;
// every field below `loop` is touched only under that lock, except the format wait's
// (under mu). Stop takes the lock, so no callback runs once it returns.
class PipeWireScreen final : public ScreenSource {
 public:
  PipeWireScreen(int32_t width, int32_t height, std::shared_ptr<void> keep)
      : width_(width), height_(height), keep_(std::move(keep)) {}
  ~PipeWireScreen() override { Stop(); }

  Status Connect(int remote, uint32_t node);
  // Waits for the stream's format (which gives the size) or its end.
  Status AwaitFormat();

  int32_t width() const override { return width_.load(); }
  int32_t height() const override { return height_.load(); }

  // The callbacks may run inside this call, on the caller's thread with the loop's lock held, when
  // a picture or the end came before the start.
  Status Start(int fps, Callbacks callbacks) override {
    pw_thread_loop_lock(loop_);
    Status result = Ok();
    if (stopped_) {
      result = Error("the screen share stream has stopped");
    } else if (started_) {
      result = Error("the screen share stream has already started");
    } else {
      callbacks_ = std::move(callbacks);
      interval_ = IntervalOf(fps);
      started_ = true;
      // The first picture may have come while the share was still being set up; a still
      // screen sends no other.
      if (has_pending_) ArmOrDeliver();
      // End found started_ false and only kept its text, so the end is reported here. Deliver
      // gives nothing after an end, so a waiting picture is dropped in that case.
      if (ended_ && callbacks_.ended) callbacks_.ended(end_text_, false);
    }
    pw_thread_loop_unlock(loop_);
    return result;
  }

  void SetFps(int fps) override {
    pw_thread_loop_lock(loop_);
    // A timer already armed keeps its time; the new interval counts from the next call of
    // ArmOrDeliver.
    interval_ = IntervalOf(fps);
    pw_thread_loop_unlock(loop_);
  }

  void Stop() override;

  // The loop's callbacks, on its thread with its lock held.
  static void OnState(void* self, pw_stream_state, pw_stream_state state, const char* error);
  static void OnParam(void* self, uint32_t id, const spa_pod* param);
  static void OnProcess(void* self);
  static void OnGlobalRemove(void* self, uint32_t id);
  static void OnCoreError(void* self, uint32_t id, int seq, int res, const char* message);
  static void OnTimer(void* self, uint64_t expirations);

 private:
  static Clock::duration IntervalOf(int fps) {
    // A rate below 1 counts as 1, which also rules out a division by zero. 30 gives about 33.3 ms.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / std::max(fps, 1);
  }

  void End(std::string text);
  void ArmOrDeliver();
  void Deliver();
  void Formatted(bool ok);

  // The size at the start: the format's until the share starts (the caller's thread reads
  // it while the loop may still be negotiating).
  std::atomic<int32_t> width_, height_;
  // Holds the portal's cast. The destructor's body runs Stop before the members go, so the cast is
  // let go after the stream has been taken down.
  const std::shared_ptr<void> keep_;

  // Separate from the loop's lock, so that AwaitFormat can sleep while the loop thread goes on to
  // negotiate the format.
  std::mutex mu_;
  std::condition_variable cv_;
  bool format_done_ = false;  // under mu_
  bool format_ok_ = false;    // under mu_
  std::string format_error_;  // under mu_

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* timer_ = nullptr;
  spa_hook core_hook_{}, registry_hook_{}, stream_hook_{};
  uint32_t node_ = 0;
  bool stopped_ = false, started_ = false, ended_ = false;
  std::string end_text_;
  Callbacks callbacks_;
  Clock::duration interval_{};
  // Starts at the clock's epoch, which makes the first picture due at once.
  Clock::time_point last_given_{};
  spa_video_format format_ = SPA_VIDEO_FORMAT_UNKNOWN;
  int32_t format_width_ = 0, format_height_ = 0;
  // Picture buffers: one is free while only this record holds it.
  std::array<std::shared_ptr<std::vector<uint8_t>>, 3> buffers_;
  // Like the pointer inside pending_picture_, this raises the use count of the waiting picture's
  // buffer. Both must be dropped before OnProcess sees that buffer as free.
  std::shared_ptr<std::vector<uint8_t>> pending_;
  ScreenPicture pending_picture_;
  bool has_pending_ = false;
  bool timer_armed_ = false;
};

// The listener keeps a pointer to this table rather than a copy, so the table must outlive the
// stream. The same goes for the two tables below.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = PipeWireScreen::OnState;
  e.param_changed = PipeWireScreen::OnParam;
  e.process = PipeWireScreen::OnProcess;
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global_remove = PipeWireScreen::OnGlobalRemove;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = PipeWireScreen::OnCoreError;
  return e;
}();

// Takes over the descriptor on every path: it is closed here until pw_context_connect_fd has it. A
// failure undoes nothing else; the destructor's Stop takes down whatever was made, so the members
// must stay null until then.
Status PipeWireScreen::Connect(int remote, uint32_t node) {
  InitPipeWire();
  node_ = node;
  loop_ = pw_thread_loop_new("orvy-share", nullptr);
  if (loop_ == nullptr) {
    close(remote);
    return Error("PipeWire: no loop");
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
    close(remote);
    return Error("PipeWire: no context");
  }
  // The loop thread is running by now. Holding its lock until the stream is connected keeps its
  // callbacks from seeing a half-made record.
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect_fd(context_, remote, nullptr, 0);  // takes the descriptor
  if (core_ == nullptr) {
    pw_thread_loop_unlock(loop_);
    return Error(std::string("PipeWire: cannot connect: ") + strerror(errno));
  }
  pw_core_add_listener(core_, &core_hook_, &kCoreEvents, this);
  // The registry is there for its removal events: OnGlobalRemove ends the share when the node goes
  // away.
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registry_hook_, &kRegistryEvents, this);
  timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), OnTimer, this);
  stream_ = pw_stream_new(core_, "orvy-share",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (stream_ == nullptr) {
    pw_thread_loop_unlock(loop_);
    return Error("PipeWire: no stream");
  }
  pw_stream_add_listener(stream_, &stream_hook_, &kStreamEvents, this);

  // The format object is built inside this array and params only points into it, so the array must
  // live until pw_stream_connect has read it.
  uint8_t space[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
  // The caller's size is only the preferred one, and any size in the range may come back. An
  // unknown size of 0 is raised to 1 to stay within the range.
  spa_rectangle def{static_cast<uint32_t>(std::max(width_.load(), 1)),
                    static_cast<uint32_t>(std::max(height_.load(), 1))};
  spa_rectangle least{1, 1}, most{kMaxSide, kMaxSide};
  // The range starts at 0/1 because a stream of variable rate states that as its frame rate.
  spa_fraction rate{30, 1}, slow{0, 1}, fast{1000, 1};
  const spa_pod* params[1];
  // BGRx stands twice because an enum choice begins with its default and then lists the
  // alternatives; the count of 5 includes both. All four formats have 4 bytes a pixel, which the
  // stride and the copying below rely on.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &least, &most), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &slow, &fast)));
  // MAP_BUFFERS gives OnProcess a pointer it can read. DONT_RECONNECT keeps the stream from being
  // moved to another node when this one goes.
  int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                          PW_STREAM_FLAG_DONT_RECONNECT),
                             params, 1);
  pw_thread_loop_unlock(loop_);
  if (rc < 0) return Error(std::string("PipeWire: cannot read the shared screen: ") + strerror(-rc));
  return Ok();
}

Status PipeWireScreen::AwaitFormat() {
  std::unique_lock lock(mu_);
  // The predicate also catches a format that came before the wait began. If five seconds pass with
  // neither format nor end, format_error_ is still empty and the general message is given. The
  // caller must not hold the loop's lock, or the format could not arrive.
  cv_.wait_for(lock, kFormatWait, [&] { return format_done_; });
  if (format_done_ && format_ok_) return Ok();
  if (!format_error_.empty()) return Error(format_error_);
  return Error("the screen share stream did not start");
}

// The first outcome stands: a later format or an end after a good format changes nothing here. It
// is called with the loop's lock held, and End must set end_text_ beforehand because a failure
// copies it.
void PipeWireScreen::Formatted(bool ok) {
  {
    std::lock_guard lock(mu_);
    if (format_done_) return;
    format_done_ = true;
    format_ok_ = ok;
    if (!ok) format_error_ = end_text_;
  }
  cv_.notify_all();
}

void PipeWireScreen::Stop() {
  if (loop_ == nullptr) return;
  pw_thread_loop_lock(loop_);
  const bool first = !stopped_;
  // Set before the stream is destroyed, because that can report the unconnected state. End then
  // returns at once instead of telling the share that its screen has ended.
  stopped_ = true;
  if (first) {
    if (stream_) pw_stream_destroy(stream_);
    stream_ = nullptr;
    if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
    timer_ = nullptr;
    if (registry_) {
      // The hook goes before its proxy, so no event can reach this record through it during the
      // teardown.
      spa_hook_remove(&registry_hook_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    registry_ = nullptr;
    if (core_) {
      spa_hook_remove(&core_hook_);
      pw_core_disconnect(core_);
    }
    core_ = nullptr;
  }
  pw_thread_loop_unlock(loop_);
  if (!first) return;
  // Stopping joins the loop thread, so the lock must be free by now and Stop must not be called
  // from a callback on that thread. The context and the loop are destroyed once nothing runs on
  // them.
  pw_thread_loop_stop(loop_);
  if (context_) pw_context_destroy(context_);
  context_ = nullptr;
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
}

// The first end wins. An error may be followed by the unconnected state or the node's removal, and
// those must not reach the share as further ends.
void PipeWireScreen::End(std::string text) {
  if (ended_ || stopped_) return;
  ended_ = true;
  end_text_ = std::move(text);
  Formatted(false);
  if (started_ && callbacks_.ended) callbacks_.ended(end_text_, false);
}

void PipeWireScreen::OnState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireScreen*>(data);
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      self->End(std::string("PipeWire: ") + (error ? error : "the stream failed"));
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      self->End(kCastEnded);
      break;
    default:
      break;
  }
}

void PipeWireScreen::OnParam(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireScreen*>(data);
  // A null param withdraws the format; the last one stays in the fields until another comes.
  if (param == nullptr || id != SPA_PARAM_Format) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  spa_video_info_raw info{};
  // An unusable size is ignored rather than treated as an end. If no other format follows,
  // AwaitFormat runs into its time limit.
  if (spa_format_video_raw_parse(param, &info) < 0 || info.size.width < 1 || info.size.height < 1 ||
      info.size.width > kMaxSide || info.size.height > kMaxSide) {
    return;
  }
  self->format_ = info.format;
  self->format_width_ = static_cast<int32_t>(info.size.width);
  self->format_height_ = static_cast<int32_t>(info.size.height);
  // Once started, width() and height() keep their values; a later change shows in each picture's
  // own size.
  if (!self->started_) {
    self->width_ = self->format_width_;
    self->height_ = self->format_height_;
  }
  // Rows without padding: 1920 pixels make 7680 bytes, and 1080 such rows 8,294,400.
  const int32_t stride = self->format_width_ * 4;
  uint8_t space[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
  const spa_pod* params[2];
  // One block, since OnProcess reads datas[0] alone, and memory that can be mapped, since it reads
  // through a plain pointer. Eight buffers are preferred, two to sixteen accepted.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(stride * self->format_height_), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  // A window's stream on GNOME is the size of its monitor, the window drawn at its place
  // and black around it; the window's own rectangle comes with each buffer as its crop.
  params[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
                                 SPA_POD_Int(sizeof(spa_meta_region))));
  pw_stream_update_params(self->stream_, params, 2);
  self->Formatted(true);
}

void PipeWireScreen::OnProcess(void* data) {
  auto* self = static_cast<PipeWireScreen*>(data);
  // The newest picture only: older ones waiting in the queue are stale already.
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
    // Each buffer taken must go back to the stream, or the producer runs short: the older ones
    // here, the newest after the copy.
    if (newest) pw_stream_queue_buffer(self->stream_, newest);
    newest = b;
  }
  if (newest == nullptr) return;
  spa_buffer* buf = newest->buffer;
  const bool rgb = self->format_ == SPA_VIDEO_FORMAT_RGBx || self->format_ == SPA_VIDEO_FORMAT_RGBA;
  const Crop crop = CropOf(buf, self->format_width_, self->format_height_);
  const int32_t w = crop.width, h = crop.height;
  if (buf->n_datas >= 1 && buf->datas[0].data != nullptr && buf->datas[0].chunk != nullptr && w > 0 && h > 0) {
    const spa_data& d = buf->datas[0];
    // A stride of zero or less is read as rows without padding.
    const int32_t stride = d.chunk->stride > 0 ? d.chunk->stride : self->format_width_ * 4;
    // Where the crop's first pixel lies in the mapping. With a stride of 7680, a crop at (100, 50)
    // starts 50 * 7680 + 400 = 384,400 bytes past the chunk's offset. The max avoids a modulo by
    // zero.
    const uint64_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1) + uint64_t(crop.y) * uint64_t(stride) +
                            uint64_t(crop.x) * 4;
    const uint64_t need = offset + uint64_t(stride) * uint64_t(h - 1) + uint64_t(w) * 4;
    // A corrupted chunk, one of size 0 or one whose last pixel would lie past the mapping gives no
    // picture, and a picture already waiting then stays.
    const bool whole =
        (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && d.chunk->size > 0 && stride >= w * 4 && need <= d.maxsize;
    // A newer picture replaces one still waiting for its time, and frees its buffer.
    if (whole) {
      self->has_pending_ = false;
      self->pending_picture_ = ScreenPicture{};
      self->pending_.reset();
    }
    // The search comes after the release above. With two buffers held by the share and the third
    // waiting, the waiting one is free again here, so a replaced picture always has a successor.
    std::shared_ptr<std::vector<uint8_t>>* slot = nullptr;
    for (auto& b : self->buffers_) {
      // At a count of 1 only this array holds the buffer, so no other thread can take a new
      // reference and it stays free.
      if (!b || b.use_count() == 1) {
        slot = &b;
        break;
      }
    }
    // Every buffer still held by the share: this picture is skipped.
    if (whole && slot != nullptr) {
      if (!*slot) *slot = std::make_shared<std::vector<uint8_t>>();
      std::vector<uint8_t>& px = **slot;
      px.resize(size_t(w) * size_t(h) * 4);
      const uint8_t* src = static_cast<const uint8_t*>(d.data) + offset;
      if (rgb) {
        // libyuv names formats by the little-endian word: its ABGR is R, G, B, A in memory and its
        // ARGB is B, G, R, A. The call therefore swaps red and blue.
        libyuv::ABGRToARGB(src, stride, px.data(), w * 4, w, h);
      } else {
        for (int32_t y = 0; y < h; ++y) std::memcpy(&px[size_t(y) * w * 4], src + size_t(y) * stride, size_t(w) * 4);
      }
      self->pending_ = *slot;
      // The pointer leads to the pixels but shares ownership of the vector, so the slot's use
      // count follows every copy of the picture. The time is that of the copy, not of the
      // delivery.
      self->pending_picture_ =
          ScreenPicture{w, h, w * 4, std::shared_ptr<const uint8_t>(*slot, px.data()), Clock::now()};
      self->has_pending_ = true;
    }
  }
  // The pixels are copied by now, so the producer gets its buffer back before the share's callback
  // runs.
  pw_stream_queue_buffer(self->stream_, newest);
  if (self->has_pending_ && self->started_) self->ArmOrDeliver();
}

// A picture sooner than the frame rate allows waits for its time; a newer one takes its
// place meanwhile, so the last change on the screen is always given.
void PipeWireScreen::ArmOrDeliver() {
  // A tenth of the interval is allowed for jitter. At 60 pictures a second the interval is 16.7 ms
  // and the next is due after 15 ms, so one arriving after 16 ms is not held back.
  const Clock::time_point due = last_given_ + interval_ * 9 / 10;
  const Clock::time_point now = Clock::now();
  if (now >= due) {
    Deliver();
    return;
  }
  // An armed timer gives whatever picture is pending when it fires, so it need not be set again.
  if (timer_armed_ || timer_ == nullptr) return;
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
  // The wait is above zero here, which matters because a zero time would disarm the timer. 1.2 s
  // becomes 1 s and 200,000,000 ns, counted from now; without an interval it fires once.
  timespec value{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, nullptr, false);
  timer_armed_ = true;
}

void PipeWireScreen::Deliver() {
  if (!has_pending_ || stopped_ || ended_) return;
  has_pending_ = false;
  last_given_ = Clock::now();
  ScreenPicture picture = std::move(pending_picture_);
  pending_picture_ = ScreenPicture{};
  // Dropped before the callback, so that apart from the array only the receiver holds the buffer,
  // and it is free again once the receiver lets go.
  pending_.reset();
  if (callbacks_.picture) callbacks_.picture(std::move(picture));
}

void PipeWireScreen::OnTimer(void* data, uint64_t) {
  auto* self = static_cast<PipeWireScreen*>(data);
  self->timer_armed_ = false;
  if (self->started_) self->Deliver();
}

void PipeWireScreen::OnGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<PipeWireScreen*>(data);
  if (id == self->node_) self->End(kCastEnded);
}

void PipeWireScreen::OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<PipeWireScreen*>(data);
  // Errors about other objects (a refused parameter) leave the stream to say whether it
  // goes on; one about the connection ends it.
  if (id != PW_ID_CORE) return;
  // res is a negated errno, hence the minus.
  self->End(std::string("PipeWire: ") + (message && *message ? message : strerror(-res)));
}

}  // namespace

Result<std::unique_ptr<ScreenSource>> OpenPipeWireScreen(int remote, uint32_t node, int32_t width, int32_t height,
                                                         std::shared_ptr<void> keep) {
  auto screen = std::make_unique<PipeWireScreen>(width, height, std::move(keep));
  ORVY_TRY(screen->Connect(remote, node));
  // Waiting here means that the source already has the stream's real size when it is returned. On
  // a failure the destructor stops the loop.
  ORVY_TRY(screen->AwaitFormat());
  return std::unique_ptr<ScreenSource>(std::move(screen));
}

ScreenSourceOpener OpenPortalScreen() {
  struct Tokens {
    std::mutex mu;
    std::string display, window;
  };
  // Shared by all copies of the opener, so a later share can send the token an earlier one was
  // given. Displays and windows keep separate tokens.
  auto tokens = std::make_shared<Tokens>();
  return [tokens](uint32_t id, bool is_window, const CancelPtr& cancel) -> Result<std::unique_ptr<ScreenSource>> {
    if (id != 1) {
      return is_window ? Error("that window is gone", ErrorKind::gone) : Error("display not found");
    }
    CastRequest request;
    request.window = is_window;
    {
      // Held just for the copy, not while the portal is asked, which can take as long as the user
      // needs.
      std::lock_guard lock(tokens->mu);
      request.restore_token = is_window ? tokens->window : tokens->display;
    }
    auto cast = StartPortalCast(request, cancel);
    if (!cast.ok()) return cast.error();
    {
      // Stored before the stream is opened, so a failure further down does not lose the new token.
      std::lock_guard lock(tokens->mu);
      // A token is good for one restore: the portal hands out the next.
      (is_window ? tokens->window : tokens->display) = (*cast)->restore_token();
    }
    // These are read before the move below empties the cast. The descriptor now belongs to
    // OpenPipeWireScreen, which closes it or passes it on.
    const int remote = (*cast)->TakeRemote();
    const uint32_t node = (*cast)->node();
    const int32_t w = (*cast)->width(), h = (*cast)->height();
    std::shared_ptr<PortalCast> keep(std::move(*cast));
    return OpenPipeWireScreen(remote, node, w, h, std::move(keep));
  };
}

}  // namespace orvy::platform
