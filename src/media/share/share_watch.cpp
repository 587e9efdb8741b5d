// The watch set: what the page wants to watch and whose cameras it wants, told to the
// service through "VOICE_STATE" and to the page through "voice:me".
#include "media/share/share_watch.h"

#include <algorithm>
#include <set>

#include "media/share/share_side.h"
#include "media/video/share_viewer.h"

namespace orvy::media {

namespace {

// Together with the primary this caps the watch set at four streams.
constexpr size_t kMostBeside = 3;  // streams watched beside the primary

// Only the key is compared; the same stream asked for with other lines still counts as present.
bool InSet(const std::vector<WatchStream>& set, const std::string& key) {
  return std::any_of(set.begin(), set.end(), [&](const WatchStream& w) { return w.key == key; });
}

}  // namespace

// Works on a cleaned copy of the list. For primary "p" and the list a, b, a, c, d, e, none of them
// camera keys, the cleaned list is a, b, c, d, e. "p" is not in it, so a becomes the primary, b, c
// and d fill the three places beside it, and e is dropped.
WatchChoice ChooseWatch(const std::string& primary, const std::vector<WatchStream>& streams) {
  std::vector<WatchStream> clean;
  std::set<std::string> seen;
  for (const WatchStream& w : streams) {
    if (w.key.empty() || w.lines < 0) continue;
    // The insert fails for a key already seen, so the first entry and its lines win.
    if (seen.insert(w.key).second) clean.push_back(w);
  }
  WatchChoice out;
  // An empty primary can't match here, since empty keys were dropped above. When no entry is left,
  // the primary stays empty, which means nothing is watched.
  if (InSet(clean, primary)) out.primary = primary;
  else if (!clean.empty()) out.primary = clean.front().key;
  size_t beside = 0;
  for (WatchStream& w : clean) {
    // The primary is tested first, so neither the camera rule nor the count applies to it. It
    // keeps its place in the page's order, even behind three others.
    if (w.key == out.primary) {
      out.set.push_back(std::move(w));
    } else if (!IsCameraKey(w.key) && beside < kMostBeside) {
      ++beside;
      out.set.push_back(std::move(w));
    }
  }
  return out;
}

Watching::Watching(EngineServices& services) : s_(services) {}

// ---- Reads under mu

void Watching::stateLocked(ShareState& st) const {
  st.watching = watching_;
  st.watch_lines = watch_lines_;
  st.watch_set = watch_set_;
  st.hear_all = hear_all_;
  st.cameras = cameras_;
}

bool Watching::hearsLocked(const std::string& key) const {
  // watching_ is empty while nothing is watched, so without this test an empty key would count as
  // the primary and be heard.
  if (key.empty()) return false;
  if (key == watching_) return true;
  return hear_all_ && InSet(watch_set_, key);
}

bool Watching::watchedLocked(const std::string& key) const {
  return !key.empty() && (key == watching_ || InSet(watch_set_, key));
}

std::vector<std::string> Watching::watchKeysLocked() const {
  std::vector<std::string> keys;
  if (!watching_.empty() && !InSet(watch_set_, watching_)) keys.push_back(watching_);
  for (const WatchStream& w : watch_set_) keys.push_back(w.key);
  return keys;
}

bool Watching::noteWatchLayerLocked(const WatchLayer& layer) {
  if (!watchedLocked(layer.user_id)) return false;
  // The entry is made on first use, and only for a watched key, so the map gains no layers for
  // streams that WatchStreams has already pruned.
  Layer& l = watch_layers_[layer.user_id];
  l.layer = layer.layer;
  l.limited = layer.limited;
  // Set but never cleared here: a limited note followed by an unlimited one leaves limited false
  // and limited_seen true.
  if (layer.limited) l.limited_seen = true;
  return true;
}

Watching::ViewKeys Watching::viewKeysLocked() const {
  ViewKeys keys;
  // The views sit in a std::map, so the keys come out sorted, not in the page's order.
  for (const auto& [key, view] : watch_views_) keys.watched.push_back(key);
  for (const auto& [key, view] : cam_views_) keys.cameras.push_back(key);
  return keys;
}

// ---- The page's operations

void Watching::WatchShare(const std::string& key) {
  int lines = 0;
  {
    std::lock_guard lock(s_.mu());
    // Takes over the lines last used for a primary. The block ends the lock before WatchStreams
    // takes mu itself. An empty key is dropped by ChooseWatch, so it unwatches everything.
    lines = watch_lines_;
  }
  WatchStreams(key, {WatchStream{key, lines}});
}

void Watching::WatchStreams(const std::string& primary, const std::vector<WatchStream>& streams) {
  WatchChoice choice = ChooseWatch(primary, streams);
  std::vector<View> retire;
  std::vector<ToAttach> attach;
  bool changed = false;
  {
    std::lock_guard lock(s_.mu());
    // The old keys must be read before the new set is stored, as they are compared with the new
    // ones below.
    const std::vector<std::string> old_keys = watchKeysLocked();
    const std::string old_primary = watching_;
    watching_ = choice.primary;
    watch_set_ = std::move(choice.set);
    for (const WatchStream& w : watch_set_) {
      // Keeps watch_lines_ equal to the primary's entry. With an empty set no entry matches, so
      // the last value stays for a later WatchShare.
      if (w.key == watching_) watch_lines_ = w.lines;
    }
    for (auto it = watch_views_.begin(); it != watch_views_.end();) {
      // Judged by the set just stored above, so a stream that stays watched keeps its view and its
      // picture goes on.
      if (watchedLocked(it->first)) {
        ++it;
        continue;
      }
      // The view is moved out before its entry is erased, so that it can be retired once mu is
      // released.
      retire.push_back(std::move(it->second));
      it = watch_views_.erase(it);
    }
    std::erase_if(watch_layers_, [&](const auto& l) { return !watchedLocked(l.first); });
    const auto& tracks = s_.fields().video_tracks;
    for (const WatchStream& w : watch_set_) {
      // A stream with an open view is not attached again, so sending the same list twice doesn't
      // replace its viewer.
      if (watch_views_.count(w.key) > 0) continue;
      if (auto t = tracks.find(w.key); t != tracks.end() && t->second) attach.push_back({w.key, t->second});
    }
    // The key lists are compared in order, so a mere reordering counts as a change. New lines
    // alone do not: going from 720 to 480 on the same keys still reaches the service through
    // sendState, but the page gets no event unless a track is attached.
    changed = watching_ != old_primary || watchKeysLocked() != old_keys || !attach.empty();
  }
  for (const View& v : retire) retireViewer(v);
  syncCameras();
  for (ToAttach& a : attach) attachViewer(a.key, std::move(a.track));
  s_.sendState();
  if (changed) s_.emitMe();
}

// Clears the primary, the set, its views and its layers. The lines, hear-all and the chosen
// cameras survive, so they apply again to the next watch.
void Watching::stopWatch(bool tell) {
  std::map<std::string, View> views;
  size_t watched = 0;
  {
    std::lock_guard lock(s_.mu());
    // Counted before clearing, since afterwards it would always be zero and the service would
    // never be told.
    watched = watchKeysLocked().size();
    watching_.clear();
    watch_set_.clear();
    views = std::exchange(watch_views_, {});
    watch_layers_.clear();
  }
  for (const auto& [key, view] : views) retireViewer(view);
  syncCameras();
  if (tell && watched > 0) s_.sendState();
  s_.emitMe();
}

void Watching::SetWatchQuality(int lines) {
  bool changed = false;
  {
    std::lock_guard lock(s_.mu());
    changed = lines != watch_lines_;
    watch_lines_ = lines;
    for (WatchStream& w : watch_set_) {
      // Only the primary's entry follows, which keeps it equal to watch_lines_; the streams beside
      // it keep the lines the page gave them.
      if (w.key == watching_) w.lines = lines;
    }
  }
  if (changed) s_.sendState();
}

void Watching::SetHearAll(bool on) {
  bool changed = false;
  {
    std::lock_guard lock(s_.mu());
    changed = hear_all_ != on;
    hear_all_ = on;
  }
  // Hear-all goes to the page alone; the service is not told. hearsLocked reads the new value on
  // its next call.
  if (changed) s_.emitMe();
}

void Watching::SetCameras(const std::vector<std::string>& user_ids) {
  std::vector<std::string> ids = user_ids;
  // Sorting and removing repeats makes the comparison below ignore order and duplicates: b, a, b
  // becomes a, b, and if that is already stored, neither the views nor the service are touched.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  {
    std::lock_guard lock(s_.mu());
    if (ids == cameras_) return;
    cameras_ = std::move(ids);
  }
  syncCameras();
  s_.sendState();
}

// ---- The session's face

bool ShareSession::hearsLocked(const std::string& user_id) const { return watch_.hearsLocked(user_id); }
bool ShareSession::watchedLocked(const std::string& key) const { return watch_.watchedLocked(key); }
void ShareSession::clearCamerasLocked() { watch_.clearCamerasLocked(); }
bool ShareSession::noteWatchLayerLocked(const WatchLayer& layer) { return watch_.noteWatchLayerLocked(layer); }
void ShareSession::connectionDropped() { watch_.connectionDropped(); }
void ShareSession::stopWatch(bool tell) { watch_.stopWatch(tell); }
void ShareSession::syncCameras() { watch_.syncCameras(); }
void ShareSession::attachViewer(const std::string& key, std::shared_ptr<rtc::TrackRemote> track) {
  watch_.attachViewer(key, std::move(track));
}
bool ShareSession::pushVideo(const std::shared_ptr<rtc::TrackRemote>& track, const rtc::RtpPacket& packet) {
  return watch_.pushVideo(track, packet);
}
void ShareSession::setPatience(Duration rtt) { watch_.setPatience(rtt); }
void ShareSession::WatchShare(const std::string& user_id) { watch_.WatchShare(user_id); }
void ShareSession::WatchStreams(const std::string& primary, const std::vector<WatchStream>& streams) {
  watch_.WatchStreams(primary, streams);
}
void ShareSession::StopWatch() { watch_.stopWatch(true); }
void ShareSession::SetWatchQuality(int lines) { watch_.SetWatchQuality(lines); }
void ShareSession::SetHearAll(bool on) { watch_.SetHearAll(on); }
void ShareSession::SetCameras(const std::vector<std::string>& user_ids) { watch_.SetCameras(user_ids); }

void ShareSession::RequestKeyframe(const std::string& key) {
  // These two keys name the own share preview and the own camera preview, which the session holds
  // itself. Any other key goes to the watch side, whose false for an unknown key is dropped here.
  if (key != "me" && key != "me:cam") {
    watch_.requestKeyframe(key);
    return;
  }
  // An own preview restarts and its gate asks the capture for a key frame.
  const bool camera = key == "me:cam";
  // The copied pointer keeps the viewer alive through the restart, which runs after mu is
  // released.
  std::shared_ptr<ShareViewer> preview;
  {
    std::lock_guard lock(s_.mu());
    preview = camera ? cam_viewer_ : self_viewer_;
  }
  if (!preview) return;
  preview->restart();
  (camera ? s_.camPreviewKeys() : s_.previewKeys()).request();
}

}  // namespace orvy::media
