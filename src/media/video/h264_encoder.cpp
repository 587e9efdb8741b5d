/*
 * Feeds one x264 session from a worker thread that opens it, reopens it and flushes it at the end.
 * Callers check their input, post it under mu_ and wake the worker, which empties the mailbox in
 * one step and then works unlocked on what it took. size_ changes as soon as a resize is
 * requested, so pictures are checked against the requested size even while the session still has
 * the old one.
 */
#include "media/video/h264_encoder.h"

#include <future>

#include "media/video/x264_session.h"

namespace orvy::media {

H264Encoder::H264Encoder(const EncoderSettings& settings, Callbacks callbacks)
    : callbacks_(std::move(callbacks)), size_(settings) {}

Result<std::shared_ptr<H264Encoder>> H264Encoder::Open(const EncoderSettings& settings, Callbacks callbacks) {
  ORVY_TRY(CheckSettings(settings));
  std::shared_ptr<H264Encoder> encoder(new H264Encoder(settings, std::move(callbacks)));
  std::promise<Status> opened;
  auto ready = opened.get_future();
  encoder->thread_ = std::thread([raw = encoder.get(), settings, &opened] {
    auto session = X264Session::Open(settings);
    if (!session.ok()) {
      opened.set_value(session.error());
      return;
    }
    // Both fields are written before the promise is fulfilled, so whoever gets the encoder from
    // Open can read them without a lock.
    raw->low_latency_ = (*session)->low_latency();
    raw->name_ = (*session)->name();
    opened.set_value(Ok());
    raw->Run(std::move(*session));
  });
  Status status = ready.get();
  if (!status.ok()) {
    // The thread returns right after reporting the error, without entering Run. Once it is joined
    // here, Close in the destructor finds nothing left to join.
    encoder->thread_.join();
    return std::move(status).error();
  }
  return encoder;
}

H264Encoder::~H264Encoder() { Close(); }

Status H264Encoder::Encode(VideoPicture picture) {
  std::lock_guard lock(mu_);
  if (closing_) return Error("encoder: closed");
  ORVY_TRY(CheckPicture(picture, size_.width, size_.height));
  mail_.picture = std::move(picture);
  cv_.notify_one();
  return Ok();
}

Status H264Encoder::SetBitrate(int64_t bps) {
  ORVY_TRY(CheckBitrate(bps));
  std::lock_guard lock(mu_);
  // Stored in size_ as well, because a reopen takes its bitrate from there and skips the one in
  // the mail.
  size_.bitrate = bps;
  mail_.bitrate = bps;
  cv_.notify_one();
  return Ok();
}

Status H264Encoder::Resize(int width, int height) {
  ORVY_TRY(CheckSize(width, height));
  std::lock_guard lock(mu_);
  if (width == size_.width && height == size_.height) return Ok();
  size_.width = width;
  size_.height = height;
  mail_.reopen = true;  // a picture of the old size still waiting goes to the old encoder
  cv_.notify_one();
  return Ok();
}

void H264Encoder::Close() {
  // A second caller arriving during the first Close blocks until the join is done, so the worker
  // has ended for both.
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  });
}

void H264Encoder::Run(std::unique_ptr<X264Session> session) {
  for (;;) {
    Mail mail;
    EncoderSettings settings;
    bool closing;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || mail_.picture || mail_.bitrate || mail_.reopen; });
      // Taking the mail and closing_ under one lock means a picture accepted before Close is still
      // encoded in the last round.
      mail = std::exchange(mail_, {});
      settings = size_;
      closing = closing_;
    }
    if (mail.reopen) {
      // Resize leaves a waiting picture in place, so its size tells which session it belongs to.
      // With a 1280x720 session and a resize to 640x360, a waiting 1280x720 picture is encoded
      // here and cleared, while a 640x360 one stays for the new session below.
      if (mail.picture && session && mail.picture->width == session->settings().width &&
          mail.picture->height == session->settings().height) {
        Encode(*session, *mail.picture);
        mail.picture.reset();
      }
      if (session) Deliver(session->Flush());
      session.reset();
      auto reopened = X264Session::Open(settings);
      if (reopened.ok()) {
        session = std::move(*reopened);
      } else if (callbacks_.failed) {
        callbacks_.failed("the video encoder rejected the new size (" + std::to_string(settings.width) + "x" +
                          std::to_string(settings.height) + ")");
      }
    } else if (mail.bitrate && session) {
      (void)session->SetBitrate(*mail.bitrate);  // checked by SetBitrate already
    }
    if (mail.picture && session) Encode(*session, *mail.picture);
    if (closing) break;
  }
  if (session) Deliver(session->Flush());
}

void H264Encoder::Encode(X264Session& session, const VideoPicture& picture) {
  // Reads and clears the request in one step; a request made during this encode stays set for the
  // next picture.
  auto units = session.Encode(picture, key_.exchange(false));
  if (units.ok()) {
    Deliver(std::move(*units));
  } else if (callbacks_.encode_failed) {
    // x264 answers a failed call with a negative number and says no more.
    callbacks_.encode_failed(-1);
  }
}

void H264Encoder::Deliver(std::vector<EncodedUnit> units) {
  if (!callbacks_.output) return;
  for (EncodedUnit& u : units) callbacks_.output(std::move(u));
}

}  // namespace orvy::media
