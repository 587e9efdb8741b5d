// Watching what others send in a call: the watch set the page chose (a primary stream and
// up to three more), the users whose cameras are received, one view (viewer and key-frame
// asker) for every wanted stream whose track has arrived, and the "share:h264" event every
// finished picture becomes, the own previews' included.
//
// The watch set (share_watch.cpp) and the views (share_views.cpp) are apart; the session
// (share_side.h) owns one Watching and forwards to it.
//
// Locks: every field below is guarded by the engine's mu, except the frame numbers, which
// FrameSeq guards with a leaf lock of its own. Every operation collects what it must do
// under mu and does it after releasing it: viewers are closed and made, key frames asked,
// events emitted and report lines written without mu. A viewer's callbacks run under the
// viewer's lock: the picture event holds only the frame-number lock, and the loss and key
// callbacks only the asker's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/sides/engine_services.h"
#include "media/sides/engine_sides.h"
#include "media/base/engine_telemetry.h"

namespace orvy::rtc {
class PeerConnection;
class TrackRemote;
struct RtpPacket;
}  // namespace orvy::rtc

namespace orvy::media {

class KeyAsker;
class ShareViewer;

// What a watch list from the page comes to: entries with an empty key or negative lines
// go, a repeated key keeps its first entry; the primary stays when listed, else the first
// entry is; camera keys other than the primary go, and at most three entries beside the
// primary stay, the first three, in the page's order.
struct WatchChoice {
  std::string primary;  // empty: nothing is watched
  std::vector<WatchStream> set;
  bool operator==(const WatchChoice&) const = default;
};
WatchChoice ChooseWatch(const std::string& primary, const std::vector<WatchStream>& streams);

// The last picture number of every stream key, for the engine's whole life: numbers keep
// counting across calls and across a stream's new viewers.
class FrameSeq {
 public:
  // The key's next number, from 1.
  int64_t next(const std::string& key);

 private:
  std::mutex mu_;  // a leaf: taken under a viewer's lock
  std::map<std::string, int64_t> seq_;
};

// Emits "share:h264" for one access unit of the key (Annex B), numbered by seq.
void EmitFrame(EngineServices& s, FrameSeq& seq, const std::string& key, std::span<const uint8_t> access_unit,
               bool is_key);

// The payload type the connection agreed for the track's parity packets; 0 when none.
uint8_t ParityTypeOf(const rtc::PeerConnection& pc, const std::shared_ptr<rtc::TrackRemote>& track);

class Watching {
 public:
  static constexpr Duration kTick = std::chrono::milliseconds(50);

  explicit Watching(EngineServices& services);

  const std::shared_ptr<FrameSeq>& frames() const { return frames_; }

  // ---- Under mu
  void stateLocked(ShareState& st) const;
  // The primary, or any watched key while hear-all is on.
  bool hearsLocked(const std::string& key) const;
  bool watchedLocked(const std::string& key) const;
  void clearCamerasLocked() { cameras_.clear(); }
  bool noteWatchLayerLocked(const WatchLayer& layer);
  // The keys of the open watch views and of the open camera views.
  struct ViewKeys {
    std::vector<std::string> watched;
    std::vector<std::string> cameras;
  };
  ViewKeys viewKeysLocked() const;

  // ---- The watch set (share_watch.cpp)
  void WatchShare(const std::string& key);
  void WatchStreams(const std::string& primary, const std::vector<WatchStream>& streams);
  // Unwatches everything; "VOICE_STATE" only when told and something was watched.
  void stopWatch(bool tell);
  // Not checked: a negative value is stored and sent as it is.
  void SetWatchQuality(int lines);
  void SetHearAll(bool on);
  void SetCameras(const std::vector<std::string>& user_ids);

  // ---- The views (share_views.cpp)
  void syncCameras();
  void attachViewer(const std::string& key, std::shared_ptr<rtc::TrackRemote> track);
  void attachCamera(const std::string& key, std::shared_ptr<rtc::TrackRemote> track);
  bool pushVideo(const std::shared_ptr<rtc::TrackRemote>& track, const rtc::RtpPacket& packet);
  void setPatience(Duration rtt);
  void connectionDropped();
  // The page lost the picture of a watched or received stream: its viewer restarts and
  // its asker asks; false when no view has the key.
  bool requestKeyframe(const std::string& key);

 private:
  struct View {
    std::shared_ptr<rtc::TrackRemote> remote;
    std::shared_ptr<ShareViewer> viewer;
    std::shared_ptr<KeyAsker> keys;
    std::shared_ptr<WatchLog> log;  // none for a camera view
  };
  struct Layer {
    int layer = 0;
    bool limited = false;
    bool limited_seen = false;  // limited at any time since the last minute's sample
  };
  struct ToAttach {
    std::string key;
    std::shared_ptr<rtc::TrackRemote> track;
  };

  // The watched keys in order: the primary first when the set lacks it, then the set's.
  std::vector<std::string> watchKeysLocked() const;
  View newTrackViewer(const std::string& key, const std::shared_ptr<rtc::TrackRemote>& track);
  void retireViewer(const View& view);
  // Every 50 ms until the view's viewer closes; a watch view also writes its lines.
  void tick(std::string key, View view, std::shared_ptr<rtc::PeerConnection> pc, WatchMinute minute);

  EngineServices& s_;
  const std::shared_ptr<FrameSeq> frames_ = std::make_shared<FrameSeq>();

  // Guarded by the engine's mu.
  std::string watching_;
  std::vector<WatchStream> watch_set_;
  int watch_lines_ = 0;
  bool hear_all_ = false;
  std::vector<std::string> cameras_;  // sorted, unique
  std::map<std::string, View> watch_views_;
  std::map<std::string, View> cam_views_;
  std::map<std::string, Layer> watch_layers_;
};

}  // namespace orvy::media
