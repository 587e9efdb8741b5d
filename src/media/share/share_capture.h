// The one screen share of the process: a display or window from a ScreenSource, converted
// once per picture to i420 and encoded in up to three H.264 layers (0 at the capture's
// fitted size, 1 and 2 scaled down from it), with a repeat timer that keeps a still
// picture flowing: at the frame rate (30 a second at most) for a second after the last
// fresh picture, then once a second. Units and "it ended by itself" go to the sink, the
// capture bridge's entry points.
//
// Threads: orvyStartShare and orvyStopShare run on the caller's thread, one at a time.
// Everything else that touches the share's record runs on the share queue: pictures, the
// repeat tick, the set calls, the teardown and the picture snapshot. Encoding runs on each
// layer's encoder thread, whose output calls the sink. A picture the top layer cannot take
// (a window dragged below 16 pixels, a size its encoder refuses) is skipped, never an end.
//
// Lock: mu_ guards queue_ (the set calls read it from any thread); a leaf. key_request and
// low_latency_ are atomics; every other field below is the queue's (or the caller's
// while no queue exists).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "media/base/clock.h"
#include "media/video/layer_encoder.h"
#include "media/share/share_fit.h"
#include "media/share/share_queue.h"
#include "media/video/video_picture.h"
#include "platform/capture/screen_source.h"

namespace orvy::media {

class CaptureBridge;

// Where a share's output goes.
struct ShareSink {
  // One access unit of a layer; `fresh` false for a repeat of the last picture. Any
  // encoder thread, layers at the same time.
  std::function<void(int layer, std::span<const uint8_t> bytes, bool key, bool fresh)> frame;
  // The share ended by itself, or its top layer could not go on.
  std::function<void(std::string text, bool window_gone)> error;
  // The source's sound: stereo 48 kHz frames, on the sound capture's thread.
  std::function<void(std::span<const int16_t> stereo)> audio;
};
// The bridge's orvyShareFrame, orvyShareError and orvyShareAudio, while the bridge lives.
ShareSink BridgeSink(std::weak_ptr<CaptureBridge> bridge);

// The sound a share carries, captured on a thread of its own until stopped.
class ShareSoundCapture {
 public:
  virtual ~ShareSoundCapture() = default;
  // No frame arrives once it returns.
  virtual void Stop() = 0;
};
// Starts the sound of a display's or window's share; none when it cannot be had.
using ShareSoundOpener = std::function<std::unique_ptr<ShareSoundCapture>(
    uint32_t id, bool is_window, std::function<void(std::span<const int16_t>)> frames)>;

struct ShareCaptureOptions {
  Clock clock = SteadyClock();
  LayerEncoderFactory encoders = X264LayerEncoders();
  // Tests leave the timer off and tick with ShareCapture::Tick().
  bool repeat_timer = true;
  // None: a share never has sound.
  ShareSoundOpener sound;
};

class ShareCapture {
 public:
  using Options = ShareCaptureOptions;

  ShareCapture(platform::ScreenSourceOpener opener, Options options = {});
  ~ShareCapture();  // stops a running share
  ShareCapture(const ShareCapture&) = delete;
  ShareCapture& operator=(const ShareCapture&) = delete;

  // Takes effect at the next start.
  void Connect(ShareSink sink);

  int orvyStartShare(uint32_t id, bool is_window, int32_t max_height, int32_t fps, int32_t bits_per_second,
                     bool audio, bool* audio_ok, std::string* error, const CancelPtr& cancel = nullptr);
  void orvyStopShare();
  void orvyShareSetBitrate(int32_t layer, int32_t bits_per_second);
  void orvyShareSetQuality(int32_t max_height, int32_t fps);
  void orvyShareSetLayer(int32_t layer, int32_t height, int32_t fps, int32_t bits_per_second);
  void orvyShareForceKeyframe(int32_t layer);
  int orvyShareLayers() const { return kLayers; }
  int orvyShareLowLatency() const { return low_latency_.load() ? 1 : 0; }
  int orvySharePicture(int32_t max_width, std::string* jpeg);

  // The shared window, 0 for a display or no share.
  uint32_t window_id() const { return window_id_.load(); }

  // Tests: one repeat tick on the share queue, after what was queued before it, waited
  // for; and the repeat timer's interval (zero without a share).
  void Tick();
  Duration repeat_interval() const { return Duration(repeat_interval_.load()); }

  static constexpr int kLayers = 3;
  // The smallest side an encoder takes.
  static constexpr int32_t kSmallest = 16;

 private:
  struct Slot {
    std::unique_ptr<LayerEncoder> session;
    int32_t width = 0, height = 0;
    bool low_latency = false;
    int32_t bitrate = 0;
    int32_t wanted_height = 0;  // lower layers; below 1: off
    int32_t wanted_fps = 0;
    bool failed = false;        // could not be built; sends nothing until re-tuned
    std::atomic<bool> key_request{false};
    std::optional<TimePoint> last_timestamp;
    TimePoint last_encode{};  // the clock's time of the last encode
    TimePoint last_fresh{};   // capture time of the last fresh picture given
    uint64_t last_fresh_capture = 0;
    std::optional<VideoPicture> last_scaled;  // lower layers
    uint64_t last_scaled_capture = 0;
  };

  // The share queue's (share_encode.cpp).
  void OnPicture(const platform::ScreenPicture& grabbed);
  void EncodeOn(int layer, const VideoPicture& picture, TimePoint pts, bool fresh, TimePoint t);
  // Whether the top layer can encode a picture of that size, rebuilding it when it must.
  bool TopTakes(ShareSize size);
  bool BuildTop(ShareSize size);
  bool BuildLower(int layer, ShareSize size);
  void RepeatTick();
  void SetPictureBox(ShareSize box);
  void TearDown(Slot& slot);
  std::unique_ptr<LayerEncoder> MakeEncoder(int layer, ShareSize size, int32_t fps, int32_t bitrate,
                                            std::string* error);

  void ArmTimer(ShareQueue& queue, int32_t fps);
  std::shared_ptr<ShareQueue> Queue();

  const platform::ScreenSourceOpener opener_;
  const Options options_;

  std::mutex mu_;
  std::shared_ptr<ShareQueue> queue_;  // none while nothing runs
  ShareSink next_sink_;                // Connect's, taken at a start

  ShareSink sink_;  // the running share's
  std::unique_ptr<platform::ScreenSource> source_;
  std::unique_ptr<ShareSoundCapture> sound_;  // the caller's, like source_
  std::atomic<uint32_t> window_id_{0};
  std::atomic<bool> low_latency_{false};
  std::atomic<Duration::rep> repeat_interval_{0};
  int32_t source_width_ = 0, source_height_ = 0;
  int32_t top_fps_ = 0;
  int32_t max_height_ = 0;
  ShareSize box_;                    // the top layer's fitted size; bigger pictures shrink into it
  uint64_t capture_count_ = 0;
  std::optional<VideoPicture> last_capture_;  // the last grab as converted, before fitting
  std::optional<VideoPicture> last_picture_;  // that, fitted: what the top layer encodes
  std::array<Slot, kLayers> slots_;
  ShareSize refused_;  // the last size the top's encoder refused; tried again once another came
};

}  // namespace orvy::media
