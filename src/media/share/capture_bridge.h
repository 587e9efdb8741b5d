// The engine's side of native capture: lists what can be shared, starts and stops the one
// screen share and the one camera, passes the share's tuning through, and hands what the
// native layer delivers (encoded units, sound, "it stopped by itself") to the callbacks the
// engine installed. The native layer calls the orvy* entry points from its own threads.
//
// Locks: share_mu_ guards the share slots, cam_mu_ the camera slots; both are leaves.
// Every callback is read under its lock and called after it is released, so a unit can
// still reach a callback that a stop has just cleared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "common/tasks.h"
#include "media/share/capture_native.h"
#include "media/base/clock.h"
#include "media/base/engine_values.h"

namespace orvy::media {

// An encoded access unit as the sample tracks take it. Share units carry no time; a repeat
// of the last picture carries RepeatMarker() as its metadata (compared by identity).
struct MediaSample {
  std::vector<uint8_t> data;
  Duration duration{};
  const void* metadata = nullptr;
};
const void* RepeatMarker();

using ShareFrameFn = std::function<void(int layer, MediaSample)>;
// Stereo 48 kHz interleaved; valid only during the call.
using ShareSoundFn = std::function<void(std::span<const int16_t>)>;
using ShareErrorFn = std::function<void(Error)>;
// The share's end with the number of the run it ended (ScreenShare::generation).
using ShareEndFn = std::function<void(uint64_t run, Error)>;
using CameraFrameFn = std::function<void(MediaSample)>;
// The camera's failure after a start, with the number of the run it ended
// (CameraCapture::generation).
using CameraEndFn = std::function<void(uint64_t run, Error)>;

struct SourceID {
  uint32_t id = 0;
  bool is_window = false;
};
// "display:%d" / "window:%d"; any word but "window" before the colon names a display.
Result<SourceID> parseSourceID(std::string_view source);

class CaptureBridge;

// The running share. Calls after stop go to the native layer, which ignores them.
class ScreenShare {
 public:
  std::string encoderName() const;
  void forceKeyframe(int layer);
  int layers();
  void setBitrate(int layer, int bits_per_second);
  void setLayer(int layer, int height, int fps, int bits_per_second);
  void setQuality(int max_height, int fps);
  // Ends the window watch, stops the capture, clears the slots; no error callback.
  void stop();
  Result<std::string> picture(int max_width);

  uint64_t generation() const { return gen_; }

 private:
  friend class CaptureBridge;
  ScreenShare(std::shared_ptr<CaptureBridge> bridge, uint64_t gen, CancelPtr quit)
      : bridge_(std::move(bridge)), gen_(gen), quit_(std::move(quit)) {}
  std::shared_ptr<CaptureBridge> bridge_;
  uint64_t gen_;
  CancelPtr quit_;
};

// The running camera. Once another run has started, stop leaves it alone.
class CameraCapture {
 public:
  void forceKeyframe();
  void stop();
  // The failure the native layer reported for this run, if it did.
  std::optional<Error> failure() const;

  uint64_t generation() const { return gen_; }

 private:
  friend class CaptureBridge;
  CameraCapture(std::shared_ptr<CaptureBridge> bridge, uint64_t gen) : bridge_(std::move(bridge)), gen_(gen) {}
  std::shared_ptr<CaptureBridge> bridge_;
  uint64_t gen_;
};

class CaptureBridge : public std::enable_shared_from_this<CaptureBridge> {
 public:
  static std::shared_ptr<CaptureBridge> Create(std::shared_ptr<NativeCapture> native,
                                               Clock clock = SteadyClock());
  ~CaptureBridge();
  // Ends every window watch and waits for them; idempotent.
  void Close();

  Result<std::vector<ShareSource>> listShareSources();
  // The user's cancel in the desktop's picker, and `cancel` firing while the start waits
  // (it then returns at once), give "canceled" (ErrorKind::canceled), as the page knows it.
  Result<std::shared_ptr<ScreenShare>> startScreenShare(std::string_view source, int max_height,
                                                        int fps, int bits_per_second,
                                                        ShareSoundFn on_sound,
                                                        ShareFrameFn on_sample,
                                                        const CancelPtr& cancel = nullptr);
  void setShareErrorCallback(ShareErrorFn fn);
  // The same, told which run ended, so that a report about a replaced run can be ignored.
  void setShareEndCallback(ShareEndFn fn);
  Result<std::shared_ptr<CameraCapture>> startCamera(CameraFrameFn on_frame);
  // Where a running camera's failure goes; set once by the engine. It is called on the
  // camera's own thread, which a stop waits for: it must hand the stop to another. A new
  // camera can start once the failed one is stopped.
  void setCameraEndCallback(CameraEndFn fn);
  bool cameraPresent();

  // The native layer's entry points; any thread.
  void orvyShareFrame(int layer, std::span<const uint8_t> bytes, bool key, bool fresh);
  void orvyShareAudio(std::span<const int16_t> samples);
  void orvyShareError(std::string text, bool window_gone);
  void orvyCameraFrame(std::span<const uint8_t> bytes, bool key);
  // A running camera failed: its frame callback is cleared and the end callback told,
  // once per run; the run stays on until its stop. Nothing while no camera runs.
  void orvyCameraError(std::string text);

  // Ends the run of generation gen with err (error callback called) when it is still the
  // current one; a report about an older run does nothing.
  void endShare(uint64_t gen, Error err);

  // Tests: whether a share is running now.
  bool shareActive() const;

 private:
  friend class ScreenShare;
  friend class CameraCapture;
  CaptureBridge(std::shared_ptr<NativeCapture> native, Clock clock);

  void clearShare();
  // Clears the camera slots when run gen is the one running; false otherwise.
  bool clearCamera(uint64_t gen);
  void watchWindow(uint32_t id, uint64_t gen, CancelPtr quit);

  const std::shared_ptr<NativeCapture> native_;
  const Clock clock_;
  const CancelPtr closing_ = CancelSignal::Make();

  mutable std::mutex share_mu_;
  ShareFrameFn on_frame_;
  ShareSoundFn on_sound_;
  ShareEndFn on_error_;  // set once by the engine, never cleared
  bool share_active_ = false;
  uint64_t share_gen_ = 0;

  mutable std::mutex cam_mu_;
  CameraFrameFn on_cam_frame_;
  CameraEndFn on_cam_error_;  // set once by the engine, never cleared
  bool cam_active_ = false;
  uint64_t cam_gen_ = 0;  // raised at every start
  uint64_t cam_failed_gen_ = 0;  // the last run that failed, and why
  std::string cam_failed_;

  BackgroundTasks watches_;  // last: joined before the slots go
};

}  // namespace orvy::media
