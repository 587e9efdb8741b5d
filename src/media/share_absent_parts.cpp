// The camera and watching halves of the share side, absent in this build: they answer as
// the absent side does until their own files replace this one.
#include "media/share_side.h"

namespace orvy::media {

// share_watch.cpp defines these same members, so a program must link only one of the two files;
// with both, each member would have two definitions.
bool ShareSession::hearsLocked(const std::string& user_id) const { return absent_.hearsLocked(user_id); }
bool ShareSession::watchedLocked(const std::string& key) const { return absent_.watchedLocked(key); }
void ShareSession::clearCamerasLocked() { absent_.clearCamerasLocked(); }
bool ShareSession::noteWatchLayerLocked(const WatchLayer& layer) { return absent_.noteWatchLayerLocked(layer); }
void ShareSession::connectionDropped() { absent_.connectionDropped(); }
void ShareSession::stopWatch(bool tell) { absent_.stopWatch(tell); }
void ShareSession::syncCameras() { absent_.syncCameras(); }
void ShareSession::attachViewer(const std::string& key, std::shared_ptr<rtc::TrackRemote> track) {
  absent_.attachViewer(key, std::move(track));
}
bool ShareSession::pushVideo(const std::shared_ptr<rtc::TrackRemote>& track, const rtc::RtpPacket& packet) {
  return absent_.pushVideo(track, packet);
}
void ShareSession::setPatience(Duration rtt) { absent_.setPatience(rtt); }
void ShareSession::WatchShare(const std::string& user_id) { absent_.WatchShare(user_id); }
void ShareSession::WatchStreams(const std::string& primary, const std::vector<WatchStream>& streams) {
  absent_.WatchStreams(primary, streams);
}
// Goes straight to the absent side's StopWatch, not through stopWatch(true) as the watching half
// does.
void ShareSession::StopWatch() { absent_.StopWatch(); }
void ShareSession::SetWatchQuality(int lines) { absent_.SetWatchQuality(lines); }
void ShareSession::SetHearAll(bool on) { absent_.SetHearAll(on); }
void ShareSession::SetCameras(const std::vector<std::string>& user_ids) { absent_.SetCameras(user_ids); }
// The own preview keys "me" and "me:cam" get no branch of their own here: every key is passed on,
// and the session's preview viewers are neither looked up nor restarted.
void ShareSession::RequestKeyframe(const std::string& key) { absent_.RequestKeyframe(key); }

}  // namespace orvy::media
