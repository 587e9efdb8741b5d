// The user's camera in a call: one capture at a time through the bridge, every unit sent
// on the camera's own track ("camvideo" in stream "camera", with a clock of its own) and
// shown in the "me:cam" preview. A camera that fails after its start is turned off with
// "voice:error", so the page never shows it on without a picture.
#include <chrono>

#include "internal/h264/sps.h"
#include "media/share/share_side.h"
#include "media/video/share_viewer.h"
#include "media/video/video_sender.h"
#include "rtc/blocking_queue.h"

namespace orvy::media {

namespace {
using PreviewQueue = rtc::BlockingQueue<std::vector<uint8_t>>;
}  // namespace

bool ShareSession::camPreviewWaitsLocked() const {
  if (!cam_viewer_) return false;
  ShareViewer::KeyState k = cam_viewer_->keyState();
  return k.waiting && !k.closed;
}

bool ShareSession::CameraPresent() { return options_.bridge && options_.bridge->cameraPresent(); }

Status ShareSession::StartCamera() {
  std::string channel;
  uint64_t call = 0;
  std::shared_ptr<VideoSender> sender;
  {
    std::lock_guard lock(s_.mu());
    const CallFields& f = s_.fields();
    channel = f.channel_id;
    if (channel.empty() || f.ending) return Error("join a voice channel before turning the camera on");
    if (cam_) return Ok();
    sender = cam_video_;
    call = f.ended_calls;
  }
  if (!options_.bridge) return Error("camera: no camera found");
  if (!sender) {
    // The engine's cipher outlives the side and so the sender.
    std::shared_ptr<FrameCrypt> crypt(std::shared_ptr<FrameCrypt>(), &s_.crypt());
    Result<std::shared_ptr<VideoSender>> made =
        VideoSender::Create("camvideo", "camera", std::make_shared<RtpClock>(), crypt);
    if (!made.ok()) return made.error();
    sender = std::move(*made);
    // Only a stream without a colour description of its own gets this one: the camera's
    // encoder describes its BT.601 pictures itself.
    sender->SetColour(h264::kColourBT709);
  }

  auto queue = std::make_shared<PreviewQueue>(kPreviewQueue);
  std::shared_ptr<ShareViewer> viewer = PreviewViewer(s_, "me:cam", watch_.frames());
  EngineServices& s = s_;
  Result<std::shared_ptr<CameraCapture>> started =
      options_.bridge->startCamera([&s, sender, queue, viewer](MediaSample sample) {
        std::vector<uint8_t> unit = sender->Write(sample.data, s.now(), true);
        OfferPreview(*queue, *viewer, s.camPreviewKeys(), std::move(unit));
      });
  if (!started.ok()) {
    viewer->close();
    return started.error();
  }
  std::shared_ptr<CameraCapture> cam = std::move(*started);
  FeedPreview(s_, queue, viewer);

  bool kept = false;
  {
    std::lock_guard lock(s_.mu());
    const CallFields& f = s_.fields();
    if (f.channel_id == channel && !f.ending && f.ended_calls == call && !cam_) {
      cam_ = cam;
      cam_viewer_ = viewer;
      cam_preview_ = queue;
      cam_video_ = sender;
      kept = true;
    }
  }
  if (!kept) {
    // The call ended or changed while the camera started.
    cam->stop();
    queue->Close();
    viewer->close();
    return Ok();
  }
  s_.sendState();
  s_.emitMe();
  // A failure before the camera was stored found nothing to stop; it is seen here.
  if (std::optional<Error> failed = cam->failure()) endCamera(cam->generation(), *failed);
  return Ok();
}

void ShareSession::StopCamera() { endCamera(std::nullopt, std::nullopt); }

void ShareSession::endCamera(std::optional<uint64_t> run, std::optional<Error> failure) {
  std::shared_ptr<CameraCapture> cam;
  std::shared_ptr<ShareViewer> viewer;
  std::shared_ptr<PreviewQueue> preview;
  {
    std::lock_guard lock(s_.mu());
    if (!cam_ || (run && cam_->generation() != *run)) return;
    cam = std::move(cam_);
    viewer = std::move(cam_viewer_);
    preview = std::move(cam_preview_);
  }
  if (failure) s_.emitError(Error("camera stopped: " + failure->text(), failure->kind()));
  cam->stop();
  if (preview) preview->Close();
  if (viewer) viewer->close();
  s_.sendState();
  s_.emitMe();
}

void ShareSession::forceCamKeyframe() {
  std::shared_ptr<CameraCapture> cam;
  {
    std::lock_guard lock(s_.mu());
    cam = cam_;
  }
  if (cam) cam->forceKeyframe();
}

}  // namespace orvy::media
