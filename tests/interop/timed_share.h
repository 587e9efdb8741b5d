// The real share side with each key-frame request of a layer noted as it arrives, before
// the side acts on it: the driver's trace times a picture-loss request from the other end
// to the key frame it brings, both on our own clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/sides/engine_sides.h"

namespace orvy::media::testing {

// A decorator that owns the real side and hands calls straight on to it, with one extra step in
// layerKeyframe. It keeps no share state of its own, so what a caller reads or changes is the
// inner side's. A virtual added to ShareSide needs a forward here: a default body in the base
// would otherwise run on this object, and the real side would not hear of the call.
class TimedShare final : public ShareSide {
 public:
  // Takes over the inner side. Neither argument is checked: inner is dereferenced by the calls
  // below and an empty asked throws std::bad_function_call on the first request, so both must be
  // set.
  TimedShare(std::unique_ptr<ShareSide> inner, std::function<void(int layer)> asked)
      : in_(std::move(inner)), asked_(std::move(asked)) {}

  // asked_ goes first because the time wanted is that of the request's arrival; called second, it
  // would include whatever the inner side does on the request. It runs on the caller's thread,
  // under any locks held there, and a throw from it keeps the request from the inner side.
  void layerKeyframe(int layer) override {
    asked_(layer);
    in_->layerKeyframe(layer);
  }

  // Everything else as the side itself does it.
  ShareState stateLocked() const override { return in_->stateLocked(); }
  ShareTracks tracksLocked() const override { return in_->tracksLocked(); }
  bool hearsLocked(const std::string& user_id) const override { return in_->hearsLocked(user_id); }
  bool watchedLocked(const std::string& key) const override { return in_->watchedLocked(key); }
  bool previewWaitsLocked() const override { return in_->previewWaitsLocked(); }
  bool camPreviewWaitsLocked() const override { return in_->camPreviewWaitsLocked(); }
  bool soundSenderLocked() const override { return in_->soundSenderLocked(); }
  void setSoundRateLocked(int64_t bps, bool fec) override { in_->setSoundRateLocked(bps, fec); }
  void forgetSendersLocked() override { in_->forgetSendersLocked(); }
  void clearCamerasLocked() override { in_->clearCamerasLocked(); }
  bool noteWatchLayerLocked(const WatchLayer& layer) override { return in_->noteWatchLayerLocked(layer); }
  void connectionDropped() override { in_->connectionDropped(); }
  // Forced key frames, like RequestKeyframe below, pass without asked_, so the trace gets no entry
  // for them.
  void forceKeyframe(int layer) override { in_->forceKeyframe(layer); }
  void forceCamKeyframe() override { in_->forceCamKeyframe(); }
  void shareREMB(int layer, int64_t bps, TimePoint at) override { in_->shareREMB(layer, bps, at); }
  int64_t initialRate() override { return in_->initialRate(); }
  void stopShare(bool with_cue) override { in_->stopShare(with_cue); }
  void stopWatch(bool tell) override { in_->stopWatch(tell); }
  void syncCameras() override { in_->syncCameras(); }
  // The reference is moved on, so this wrapper keeps no hold on the track.
  void attachViewer(const std::string& key, std::shared_ptr<rtc::TrackRemote> track) override {
    in_->attachViewer(key, std::move(track));
  }
  bool pushVideo(const std::shared_ptr<rtc::TrackRemote>& track, const rtc::RtpPacket& packet) override {
    return in_->pushVideo(track, packet);
  }
  void setPatience(Duration rtt) override { in_->setPatience(rtt); }
  void onShareEnded(uint64_t run, const Error& error) override { in_->onShareEnded(run, error); }
  Result<std::vector<ShareSource>> ShareSources() override { return in_->ShareSources(); }
  Status StartShare(const std::string& source_id, const std::string& title, int max_height, int fps,
                    bool sound) override {
    return in_->StartShare(source_id, title, max_height, fps, sound);
  }
  Status SetShareQuality(int max_height, int fps) override { return in_->SetShareQuality(max_height, fps); }
  void StopShare() override { in_->StopShare(); }
  void SetSharePreview(bool on) override { in_->SetSharePreview(on); }
  Status StartCamera() override { return in_->StartCamera(); }
  void StopCamera() override { in_->StopCamera(); }
  bool CameraPresent() override { return in_->CameraPresent(); }
  void WatchShare(const std::string& user_id) override { in_->WatchShare(user_id); }
  void WatchStreams(const std::string& primary, const std::vector<WatchStream>& streams) override {
    in_->WatchStreams(primary, streams);
  }
  void StopWatch() override { in_->StopWatch(); }
  void SetWatchQuality(int lines) override { in_->SetWatchQuality(lines); }
  void SetHearAll(bool on) override { in_->SetHearAll(on); }
  void SetCameras(const std::vector<std::string>& user_ids) override { in_->SetCameras(user_ids); }
  void RequestKeyframe(const std::string& key) override { in_->RequestKeyframe(key); }
  // The inner side gets the sink itself, so pictures reach it without passing here.
  void SetSharePictureSink(std::function<void(std::optional<std::vector<uint8_t>>)> sink) override {
    in_->SetSharePictureSink(std::move(sink));
  }

 private:
  const std::unique_ptr<ShareSide> in_;
  // Called without a lock here, so a callback that may be reached from two threads has to guard
  // its own state.
  const std::function<void(int layer)> asked_;
};

}  // namespace orvy::media::testing
