// The two watchers beside a share: the pictures for the shell (3 s after the start, then
// every 30 s, and the end after the last of them) and the quiet notice.
#include "media/share/share_watchers.h"

#include "media/audio/level.h"
#include "media/share/share_side.h"

namespace orvy::media {

using namespace std::chrono_literals;

void ShareQuiet::heard(std::span<const int16_t> pcm, TimePoint at) {
  if (levelDB(pcm) > kLoudDB) {
    sound_at_ = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
}

bool ShareQuiet::look(TimePoint at, bool in_front) {
  if (in_front) {
    front_ = true;
    return false;
  }
  if (front_) {
    front_ = false;
    left_at_ = at;
  }
  if (found_ || left_at_ == TimePoint{} || at - left_at_ < 4s) return false;
  const int64_t heard = sound_at_.load();
  if (heard == 0) return false;
  const TimePoint sound = TimePoint{} + std::chrono::nanoseconds(heard);
  if (sound < left_at_ - 2s || sound > left_at_ + 1s) return false;
  found_ = true;
  return true;
}

void ShareSession::SetSharePictureSink(std::function<void(std::optional<std::vector<uint8_t>>)> sink) {
  std::lock_guard lock(s_.mu());
  picture_sink_ = std::move(sink);
}

void ShareSession::sendPictures(LoopHandle task, std::shared_ptr<RunStop> before) {
  // The sink hears one share at a time: the last share's end (after its last upload) comes
  // before this share's first picture.
  if (before) before->await();
  Duration wait = 3s;
  while (task.stop->wait(s_, wait)) {
    wait = 30s;
    std::shared_ptr<CaptureRun> capture;
    PictureSink sink;
    {
      std::lock_guard lock(s_.mu());
      capture = share_;
      sink = picture_sink_;
    }
    if (!capture || !sink) continue;
    std::optional<Result<std::string>> picture = capture->picture(640);
    if (!picture || !picture->ok() || (*picture)->empty()) continue;
    const std::string& jpeg = **picture;
    sink(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  }
  // The end is the sink's last call of this share, so the shell withdraws what the last
  // upload put up.
  PictureSink sink;
  {
    std::lock_guard lock(s_.mu());
    sink = picture_sink_;
  }
  if (sink) sink(std::nullopt);
  task.done->stop();
}

void ShareSession::watchQuiet(std::shared_ptr<ShareQuiet> quiet, std::shared_ptr<RunStop> stop) {
  while (stop->wait(s_, 500ms)) {
    std::shared_ptr<CaptureRun> capture;
    std::string title;
    {
      std::lock_guard lock(s_.mu());
      capture = share_;
      title = title_;
    }
    if (!capture) continue;
    std::optional<bool> front = capture->inFront();
    if (!front || !quiet->look(s_.now(), *front)) continue;
    s_.emit("share:quiet_behind", Json{{"title", title}, {"program", capture->program()}});
    return;
  }
}

}  // namespace orvy::media
