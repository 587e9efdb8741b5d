/*
 * Runs screen shares and the camera on a native capture object and passes its frames, sound and
 * errors to the caller's callbacks. A start is refused while a run is active; otherwise it stores
 * the callbacks, raises a generation number, starts the native side and returns a handle. The
 * window watch and the camera handle carry their generation, so a leftover of an earlier run
 * cannot end a later one. Share state lies under share_mu_ and camera state under cam_mu_, and
 * callbacks are taken out under the lock but called without it.
 */
#include "media/share/capture_bridge.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <utility>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "media/share/source_watch.h"

namespace orvy::media {

namespace {
// Only the address of this byte matters: a repeated frame carries it as metadata and is recognised
// by comparing pointers.
const char kRepeat = 0;
// The text is the page's code word already; the kind is what callers branch on.
Error PermissionError() { return Error("screen_permission", ErrorKind::screen_permission); }
}  // namespace

const void* RepeatMarker() { return &kRepeat; }

Result<SourceID> parseSourceID(std::string_view source) {
  auto bad = [&] { return Error("bad share source " + Quote(source)); };
  size_t colon = source.find(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view kind = source.substr(0, colon), number = source.substr(colon + 1);
  SourceID out;
  // from_chars takes no sign, so "+1" and "-1" fail as they should.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.id);
  // "window:12x" fails because parsing stops at the x, short of the end; a number too large for
  // the id fails through ec.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return bad();
  out.is_window = kind == "window";
  return out;
}

std::shared_ptr<CaptureBridge> CaptureBridge::Create(std::shared_ptr<NativeCapture> native,
                                                     Clock clock) {
  // The handles are made with shared_from_this, which needs a bridge that a shared_ptr already
  // owns.
  return std::shared_ptr<CaptureBridge>(new CaptureBridge(std::move(native), std::move(clock)));
}

CaptureBridge::CaptureBridge(std::shared_ptr<NativeCapture> native, Clock clock)
    : native_(std::move(native)), clock_(std::move(clock)) {}

CaptureBridge::~CaptureBridge() { Close(); }

void CaptureBridge::Close() {
  // Each watch waits on a child of closing_, so the cancel has to come first; joining before it
  // would last until the watched windows went away.
  closing_->Cancel();
  watches_.JoinAll();
}

Result<std::vector<ShareSource>> CaptureBridge::listShareSources() {
  if (native_->orvyScreenPermission() == 0) return PermissionError();
  std::vector<NativeSource> records;
  std::string error;
  if (native_->orvyListSources(&records, &error) < 0) return Error("screen capture: " + error);
  std::vector<ShareSource> out;
  out.reserve(records.size());
  for (const NativeSource& r : records) {
    ShareSource s;
    s.kind = r.is_window ? "window" : "display";
    s.id = s.kind + ":" + std::to_string(r.id);
    s.title = r.title;
    s.app = r.app;
    s.exe = r.path;
    s.width = r.width;
    s.height = r.height;
    if (!r.thumb.empty()) s.thumb = Base64Encode(r.thumb);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::shared_ptr<ScreenShare>> CaptureBridge::startScreenShare(
    std::string_view source, int max_height, int fps, int bits_per_second, ShareSoundFn on_sound,
    ShareFrameFn on_sample, const CancelPtr& cancel) {
  {
    std::lock_guard lock(share_mu_);
    if (share_active_) return Error("a screen share is already running");
  }
  if (native_->orvyScreenPermission() == 0) return PermissionError();
  Result<SourceID> src = parseSourceID(source);
  if (!src) return src.error();
  // Noted before on_sound is moved into the member, after which its state can no longer be relied
  // on.
  bool want_sound = static_cast<bool>(on_sound);
  uint64_t gen;
  {
    // The callbacks are in place before the native start, so a frame that arrives during it is
    // delivered. A start that fails or is canceled takes them out again through clearShare.
    std::lock_guard lock(share_mu_);
    on_frame_ = std::move(on_sample);
    on_sound_ = std::move(on_sound);
    share_active_ = true;
    gen = ++share_gen_;
  }
  bool audio_ok = false;
  std::string error;
  int rc = native_->orvyStartShare(src->id, src->is_window, max_height, fps, bits_per_second,
                                   want_sound, &audio_ok, &error, cancel);
  // Read once after the start returns. It catches a cancel that the native side did not notice, in
  // which case a capture that came up is stopped again below.
  const bool canceled = cancel && cancel->canceled();
  if (rc != 0) {
    clearShare();
    // The cancel's own word, not wrapped: the page tells it from a failure by it.
    if (rc == NativeCapture::kStartCanceled || canceled) return CancelSignal::Canceled();
    return Error("screen share: " + error);
  }
  if (canceled) {
    // Canceled as the capture came up: nobody waits for it any more.
    native_->orvyStopShare();
    clearShare();
    return CancelSignal::Canceled();
  }
  // Missing sound does not fail the share, which goes on with the picture alone.
  if (want_sound && !audio_ok) LogLine("share: no sound: the capture could not take this source's audio");
  // The handle and the watch share this signal: stop() cancels it for this share only, Close()
  // cancels it through its parent.
  CancelPtr quit = closing_->Child();
  auto handle = std::shared_ptr<ScreenShare>(new ScreenShare(shared_from_this(), gen, quit));
  if (src->is_window) {
    uint32_t id = src->id;
    // The watch uses the bridge without owning it, which holds only because the destructor joins
    // the watches before the members go.
    watches_.Start([this, id, gen, quit] { watchWindow(id, gen, quit); });
  }
  return handle;
}

void CaptureBridge::setShareErrorCallback(ShareErrorFn fn) {
  // An empty function is passed on as null; wrapped in the lambda it would look set and endShare
  // would call it. Both setters fill the same slot, so the later one wins.
  if (!fn) return setShareEndCallback(nullptr);
  setShareEndCallback([fn = std::move(fn)](uint64_t, Error err) { fn(std::move(err)); });
}

void CaptureBridge::setShareEndCallback(ShareEndFn fn) {
  std::lock_guard lock(share_mu_);
  on_error_ = std::move(fn);
}

void CaptureBridge::clearShare() {
  ShareFrameFn frame;
  ShareSoundFn sound;
  {
    std::lock_guard lock(share_mu_);
    frame = std::move(on_frame_);
    sound = std::move(on_sound_);
    // A moved-from function need not be empty, and the frame and sound paths test these members to
    // see whether anyone listens.
    on_frame_ = nullptr;
    on_sound_ = nullptr;
    share_active_ = false;
  }
  // The callbacks' captures go here, outside the lock.
}

void CaptureBridge::endShare(uint64_t gen, Error err) {
  ShareEndFn call;
  ShareFrameFn frame;
  ShareSoundFn sound;
  {
    std::lock_guard lock(share_mu_);
    // The first end wins: the watch and a native error can both report the same share, but the
    // second finds it inactive. A stopped share reports nothing, and one started since has a
    // higher generation.
    if (!share_active_ || gen != share_gen_) return;
    share_active_ = false;
    frame = std::move(on_frame_);
    sound = std::move(on_sound_);
    on_frame_ = nullptr;
    on_sound_ = nullptr;
    call = on_error_;
  }
  // The lock is free here, so the callback may call back into the bridge, which takes share_mu_
  // again.
  if (call) call(gen, std::move(err));
}

void CaptureBridge::orvyShareFrame(int layer, std::span<const uint8_t> bytes, bool /*key*/,
                                   bool fresh) {
  ShareFrameFn fn;
  {
    std::lock_guard lock(share_mu_);
    // Copied, not moved, as later frames need it too. A frame already past this point can still
    // reach its callback after clearShare has returned.
    fn = on_frame_;
  }
  if (!fn) return;
  MediaSample s;
  s.data.assign(bytes.begin(), bytes.end());
  if (!fresh) s.metadata = RepeatMarker();
  fn(layer, std::move(s));
}

void CaptureBridge::orvyShareAudio(std::span<const int16_t> samples) {
  ShareSoundFn fn;
  {
    std::lock_guard lock(share_mu_);
    fn = on_sound_;
  }
  if (fn) fn(samples);
}

void CaptureBridge::orvyShareError(std::string text, bool window_gone) {
  Error err(std::move(text));
  // The native text is kept behind the window-gone text, and the kind lets callers branch without
  // reading either.
  if (window_gone) err = Error(WindowGoneError().text() + ": " + err.text(), ErrorKind::gone);
  uint64_t gen;
  {
    std::lock_guard lock(share_mu_);
    // The native error does not say which share it belongs to, so it is taken for the latest one;
    // endShare drops it if that one is over.
    gen = share_gen_;
  }
  endShare(gen, std::move(err));
}

void CaptureBridge::watchWindow(uint32_t id, uint64_t gen, CancelPtr quit) {
  // The owner is asked for once, at the start of the watch. If it stays 0, the process test in the
  // probe is skipped and only the window listing counts.
  int32_t owner = 0;
  native_->orvyWindowExists(id, &owner);
  // Signal 0 delivers nothing and only tests whether the process exists. A refusal for lack of
  // rights also means that it exists, so only ESRCH counts as gone.
  SourceWatch watch([this, id, owner] {
    SourceProbe p;
    if (native_->orvyWindowExists(id, nullptr) == 0) {
      p.gone = true;
    } else if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
      // The window outlived its client (a retained window) or the listing still answers
      // from before the exit: the owner is what counts.
      p.gone = true;
    }
    return p;
  });
  while (quit->SleepFor(SourceWatch::kEvery)) {
    if (std::optional<Error> err = watch.check(clock_())) {
      // A stop under way wins over a probe that answered meanwhile: no error callback.
      if (quit->canceled()) return;
      endShare(gen, std::move(*err));
      return;
    }
  }
}

bool CaptureBridge::shareActive() const {
  std::lock_guard lock(share_mu_);
  return share_active_;
}

Result<std::shared_ptr<CameraCapture>> CaptureBridge::startCamera(CameraFrameFn on_frame) {
  {
    std::lock_guard lock(cam_mu_);
    if (cam_active_) return Error("the camera is already on");
  }
  if (native_->orvyRequestCamAccess() == 0) {
    return Error(
        "camera access is off — enable Orvy under System Settings → Privacy & Security → Camera");
  }
  uint64_t gen;
  {
    std::lock_guard lock(cam_mu_);
    on_cam_frame_ = std::move(on_frame);
    cam_active_ = true;
    gen = ++cam_gen_;
  }
  std::string error;
  // The rate of 24 frames a second is also built into the sample duration in orvyCameraFrame; the
  // two must change together.
  if (native_->orvyCameraStart(1280, 720, 24, &error) != 0) {
    clearCamera(gen);
    return Error("camera: " + error);
  }
  return std::shared_ptr<CameraCapture>(new CameraCapture(shared_from_this(), gen));
}

void CaptureBridge::setCameraEndCallback(CameraEndFn fn) {
  std::lock_guard lock(cam_mu_);
  on_cam_error_ = std::move(fn);
}

bool CaptureBridge::cameraPresent() { return native_->orvyCameraPresent() == 1; }

bool CaptureBridge::clearCamera(uint64_t gen) {
  // Declared before the lock and so destroyed after it: what the callback captured is released
  // with cam_mu_ free.
  CameraFrameFn gone;
  std::lock_guard lock(cam_mu_);
  // False means that this run was already cleared or that a newer one has taken its place.
  if (!cam_active_ || gen != cam_gen_) return false;
  gone = std::move(on_cam_frame_);
  on_cam_frame_ = nullptr;
  cam_active_ = false;
  return true;
}

void CaptureBridge::orvyCameraFrame(std::span<const uint8_t> bytes, bool /*key*/) {
  CameraFrameFn fn;
  {
    std::lock_guard lock(cam_mu_);
    fn = on_cam_frame_;
  }
  if (!fn) return;
  MediaSample s;
  s.data.assign(bytes.begin(), bytes.end());
  // One frame at 24 a second: 1,000,000,000 / 24 = 41,666,666 ns, rounded down.
  s.duration = std::chrono::nanoseconds(41'666'666);
  fn(std::move(s));
}

void CaptureBridge::orvyCameraError(std::string text) {
  CameraEndFn call;
  CameraFrameFn gone;
  uint64_t gen;
  {
    // The run stays active until it is stopped: the native camera holds the device until
    // then, and a new start meanwhile would race that stop.
    std::lock_guard lock(cam_mu_);
    // cam_active_ stays true after a failure, so the failed generation is what keeps a second
    // error of the same run from being reported.
    if (!cam_active_ || cam_failed_gen_ == cam_gen_) return;
    gen = cam_gen_;
    call = on_cam_error_;
    gone = std::move(on_cam_frame_);
    on_cam_frame_ = nullptr;
    // Kept for failure(), which can then answer for this run even when no callback is set, until a
    // later run fails and replaces it.
    cam_failed_gen_ = gen;
    cam_failed_ = text;
  }
  if (call) call(gen, Error(std::move(text)));
}

std::string ScreenShare::encoderName() const {
  // The encoder is x264 on this platform; the page shows this name as it is.
  return bridge_->native_->orvyShareLowLatency() == 1 ? "x264 (software, low-latency)"
                                                      : "x264 (software)";
}
void ScreenShare::forceKeyframe(int layer) { bridge_->native_->orvyShareForceKeyframe(layer); }
int ScreenShare::layers() { return bridge_->native_->orvyShareLayers(); }
void ScreenShare::setBitrate(int layer, int bps) { bridge_->native_->orvyShareSetBitrate(layer, bps); }
void ScreenShare::setLayer(int layer, int height, int fps, int bps) {
  bridge_->native_->orvyShareSetLayer(layer, height, fps, bps);
}
void ScreenShare::setQuality(int max_height, int fps) {
  bridge_->native_->orvyShareSetQuality(max_height, fps);
}

void ScreenShare::stop() {
  // The watch is canceled first, so a probe that answers during the stop finds the cancel and
  // stays quiet. The callbacks go last, once the native side has been told to stop.
  quit_->Cancel();
  bridge_->native_->orvyStopShare();
  bridge_->clearShare();
}

Result<std::string> ScreenShare::picture(int max_width) {
  std::string jpeg;
  // Here a nonzero result means success, unlike in the start calls, and an empty picture counts as
  // none.
  if (bridge_->native_->orvySharePicture(max_width, &jpeg) != 0 && !jpeg.empty()) return jpeg;
  return Error("the share has no picture yet");
}

std::optional<Error> CameraCapture::failure() const {
  std::lock_guard lock(bridge_->cam_mu_);
  // The stored text belongs to the last run that failed; handles of other runs get nothing.
  if (bridge_->cam_failed_gen_ != gen_) return std::nullopt;
  return Error(bridge_->cam_failed_);
}

void CameraCapture::forceKeyframe() { bridge_->native_->orvyCameraForceKeyframe(); }

void CameraCapture::stop() {
  {
    std::lock_guard lock(bridge_->cam_mu_);
    // A handle left from an earlier run must not switch off the camera that a later run has
    // started.
    if (bridge_->cam_gen_ != gen_) return;
  }
  // The device is stopped before the run is marked inactive, so startCamera keeps refusing until
  // the native stop has returned.
  bridge_->native_->orvyCameraStop();
  bridge_->clearCamera(gen_);
}

}  // namespace orvy::media
