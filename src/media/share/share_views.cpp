// The views of watched streams and received cameras: each is a viewer with a key-frame
// asker over one remote track, ticked every 50 ms until it closes. A watch view also
// writes "watch.stats" every 30 s, "video_sampled" every quality period and "watch.ended"
// when it retires.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "media/video/key_asker.h"
#include "media/video/share_viewer.h"
#include "media/share/share_watch.h"
#include "media/audio/track_receive.h"
#include "rtc/peer_connection.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_transceiver.h"

namespace orvy::media {

namespace {

// Compared through SameText, so the case in which the other end spells the codec's name does not
// matter.
constexpr std::string_view kParityMime = "video/x-orvy-fec";

// Ignores ASCII case. The four-iterator std::equal also compares lengths, so a prefix does not
// match. The casts are needed because std::tolower is undefined for a negative char.
bool SameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

WatchStats Totals(const ViewerStats& v) {
  return {v.frames, v.keyframes, v.bytes, v.lost, v.freezes, v.frozen, v.width, v.height, v.rebuilt};
}

// The key must already end in kCameraSuffix, as attachCamera checks first: with a shorter one the
// subtraction would wrap round and the whole key would come back.
std::string UserOf(const std::string& camera_key) {
  return camera_key.substr(0, camera_key.size() - kCameraSuffix.size());
}

}  // namespace

// Counts per key from 1. Views made for the same key share one FrameSeq, so the numbers run on
// when a viewer is replaced instead of starting again.
int64_t FrameSeq::next(const std::string& key) {
  std::lock_guard lock(mu_);
  return ++seq_[key];
}

void EmitFrame(EngineServices& s, FrameSeq& seq, const std::string& key, std::span<const uint8_t> access_unit,
               bool is_key) {
  const int64_t n = seq.next(key);
  // Wall-clock milliseconds since the epoch, unlike the engine's clock that times the views.
  const int64_t at =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  s.emit("share:h264", Json{{"user_id", key},
                            {"data", Json::binary(std::vector<uint8_t>(access_unit.begin(), access_unit.end()))},
                            {"key", is_key},
                            {"seq", n},
                            {"at", at}});
}

// The payload type of the parity codec negotiated on the track's own receiver. 0 stands for none:
// either no transceiver receives this track or its codecs do not include parity.
uint8_t ParityTypeOf(const rtc::PeerConnection& pc, const std::shared_ptr<rtc::TrackRemote>& track) {
  for (const auto& t : pc.GetTransceivers()) {
    if (t->receiver()->track() != track) continue;
    for (const rtc::NegotiatedCodec& c : t->receiver()->codecs()) {
      if (SameText(c.mime_type, kParityMime)) return c.codec.payload_type;
    }
    return 0;
  }
  return 0;
}

// ---- Making and ending views

Watching::View Watching::newTrackViewer(const std::string& key, const std::shared_ptr<rtc::TrackRemote>& track) {
  // Copied under mu and used after it is released, so the transceivers are walked and the viewer
  // is built without the engine's lock. Callers must not hold mu.
  std::shared_ptr<rtc::PeerConnection> pc;
  Duration rtt{};
  {
    std::lock_guard lock(s_.mu());
    pc = s_.fields().pc;
    rtt = s_.fields().rtt;
  }
  EngineServices& s = s_;
  Clock clock = [&s] { return s.now(); };
  // A view retired with its connection must not keep the connection alive.
  std::weak_ptr<rtc::PeerConnection> weak = pc;
  const uint32_t ssrc = track->ssrc();
  auto keys = std::make_shared<KeyAsker>(clock, [weak, ssrc] {
    if (auto conn = weak.lock()) {
      const rtc::RtcpPacket pli = rtc::PictureLossIndication{0, ssrc};
      (void)conn->WriteRtcp(std::span(&pli, 1));
    }
  });
  // The callbacks hold the asker but not the viewer, so viewer and asker form no ownership cycle.
  // They refer to the services directly, which must therefore outlive each viewer.
  ViewerCallbacks cb;
  cb.on_au = [&s, seq = frames_, key](std::span<const uint8_t> au, bool is_key) { EmitFrame(s, *seq, key, au, is_key); };
  cb.on_loss = [keys] { keys->after(KeyAsker::kLossGap); };
  cb.on_key_packet = [keys] { keys->keyCame(); };
  cb.open = [&s](std::span<const uint8_t> frame) { return s.crypt().Open(frame); };
  auto viewer = std::make_shared<ShareViewer>(clock, std::move(cb));
  if (rtt > Duration::zero()) viewer->setPatience(rtt);
  if (pc) viewer->setParity(ParityTypeOf(*pc, track));
  // The log starts out null and attachViewer fills it in. A null log is what marks a camera view
  // for retireViewer and tick.
  return View{track, std::move(viewer), std::move(keys), nullptr};
}

// Accepts an empty View, so a caller can pass on whatever it took out of the map. Closing the
// viewer is also what ends the view's ticker, at its next pass. Takes no lock itself and is called
// after mu is released.
void Watching::retireViewer(const View& view) {
  if (!view.viewer) return;
  view.viewer->close();
  if (!view.log) return;
  const TimePoint now = s_.now();
  s_.reportLine(1, "watch.ended", view.log->ended(now, Totals(view.viewer->watched())));
}

// The view is built before mu is taken, since newTrackViewer locks it too. Whether the key is
// still watched is therefore decided afterwards, under the lock that also stores the view; if the
// watch has ended meanwhile, the new viewer is closed and nothing is started.
void Watching::attachViewer(const std::string& key, std::shared_ptr<rtc::TrackRemote> track) {
  if (!track) return;
  View view = newTrackViewer(key, track);
  const TimePoint started = s_.now();
  view.log = std::make_shared<WatchLog>(started);
  View replaced;
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(s_.mu());
    if (watchedLocked(key)) {
      // For a new key the map yields an empty View, which retireViewer ignores. The ticker gets
      // its own copy of the view, but both copies share one viewer, asker and log.
      replaced = std::exchange(watch_views_[key], view);
      pc = s_.fields().pc;
    } else {
      view.viewer->close();
      return;
    }
  }
  retireViewer(replaced);
  // No gap before the first request: H.264 can only be decoded from a key frame on.
  view.keys->after(Duration::zero());
  // The stream's counters at the start are the baseline of the first quality period. A stream not
  // counted yet starts from a default InboundCount.
  InboundCount in;
  if (pc) {
    InboundCounts counts = s_.inboundCounts(pc);
    if (auto it = counts.streams.find(track->ssrc()); it != counts.streams.end()) in = it->second;
  }
  WatchMinute minute(started, in, true);
  s_.go([this, key, view, pc, minute] { tick(key, view, pc, minute); });
}

void Watching::attachCamera(const std::string& key, std::shared_ptr<rtc::TrackRemote> track) {
  if (!track || !IsCameraKey(key)) return;
  View view = newTrackViewer(key, track);
  bool kept = false;
  {
    std::lock_guard lock(s_.mu());
    const auto& tracks = s_.fields().video_tracks;
    auto registered = tracks.find(key);
    // syncCameras released mu before calling here, so everything it decided is checked again: no
    // view exists yet, this very track is still registered, the key is not watched and the user is
    // still wanted. The binary search needs cameras_ to be sorted.
    kept = cam_views_.count(key) == 0 && registered != tracks.end() && registered->second == track &&
           !watchedLocked(key) && std::binary_search(cameras_.begin(), cameras_.end(), UserOf(key));
    if (kept) cam_views_[key] = view;
  }
  if (!kept) {
    view.viewer->close();
    return;
  }
  view.keys->after(Duration::zero());
  // Without a log the ticker never reaches the sampling, so it needs neither a connection nor a
  // real baseline.
  s_.go([this, key, view] { tick(key, view, nullptr, WatchMinute()); });
}

// Compares the views that should exist with those that do. Changes to make are collected under mu
// and carried out after it, because attachCamera locks mu again.
void Watching::syncCameras() {
  std::vector<View> close;
  std::vector<std::string> ended;
  std::vector<ToAttach> attach;
  {
    std::lock_guard lock(s_.mu());
    const auto& tracks = s_.fields().video_tracks;
    std::map<std::string, std::shared_ptr<rtc::TrackRemote>> wanted;
    for (const std::string& id : cameras_) {
      const std::string key = id + std::string(kCameraSuffix);
      // A watched camera shows in its watch view.
      if (auto t = tracks.find(key); t != tracks.end() && t->second && !watchedLocked(key)) wanted[key] = t->second;
    }
    for (auto it = cam_views_.begin(); it != cam_views_.end();) {
      auto w = wanted.find(it->first);
      if (w != wanted.end() && w->second == it->second.remote) {
        ++it;
        continue;
      }
      // The end is told only when the camera is gone from both places. If its track was merely
      // replaced, the old view is closed and the key is attached again below without
      // "share:ended"; if it moved to a watch view, the picture goes on there.
      if (w == wanted.end() && !watchedLocked(it->first)) ended.push_back(it->first);
      close.push_back(std::move(it->second));
      it = cam_views_.erase(it);
    }
    for (auto& [key, track] : wanted) {
      if (cam_views_.count(key) == 0) attach.push_back({key, track});
    }
  }
  for (const View& v : close) v.viewer->close();
  for (const std::string& key : ended) s_.emit("share:ended", Json{{"user_id", key}});
  for (ToAttach& a : attach) attachCamera(a.key, std::move(a.track));
}

// Both maps are emptied in one step under mu, so pushVideo finds no view from then on; the viewers
// are closed afterwards.
void Watching::connectionDropped() {
  std::map<std::string, View> watched, cameras;
  {
    std::lock_guard lock(s_.mu());
    watched = std::exchange(watch_views_, {});
    cameras = std::exchange(cam_views_, {});
  }
  for (const auto& [key, view] : cameras) view.viewer->close();
  for (const auto& [key, view] : watched) retireViewer(view);
}

// ---- Packets, patience, the page's key-frame requests

bool Watching::pushVideo(const std::shared_ptr<rtc::TrackRemote>& track, const rtc::RtpPacket& packet) {
  const std::string key = VideoKeyOf(track->stream_id());
  std::shared_ptr<ShareViewer> viewer;
  {
    std::lock_guard lock(s_.mu());
    // The track must match as well as the key, so late packets of a replaced track are refused
    // instead of reaching the new viewer.
    if (auto w = watch_views_.find(key); w != watch_views_.end() && w->second.remote == track) {
      viewer = w->second.viewer;
    } else if (auto c = cam_views_.find(key); c != cam_views_.end() && c->second.remote == track) {
      viewer = c->second.viewer;
    }
  }
  if (!viewer) return false;
  viewer->pushRTP(packet);
  return true;
}

// A round trip of zero or less counts as unmeasured and changes nothing. Only watch views follow
// later values; a camera view keeps what it was given when made.
void Watching::setPatience(Duration rtt) {
  if (rtt <= Duration::zero()) return;
  std::vector<std::shared_ptr<ShareViewer>> viewers;
  {
    std::lock_guard lock(s_.mu());
    for (const auto& [key, view] : watch_views_) viewers.push_back(view.viewer);
  }
  for (const auto& v : viewers) v->setPatience(rtt);
}

bool Watching::requestKeyframe(const std::string& key) {
  View view;
  {
    std::lock_guard lock(s_.mu());
    if (auto w = watch_views_.find(key); w != watch_views_.end()) view = w->second;
    else if (auto c = cam_views_.find(key); c != cam_views_.end()) view = c->second;
  }
  if (!view.viewer) return false;
  view.viewer->restart();
  view.keys->broke();
  return true;
}

// ---- The ticker

void Watching::tick(std::string key, View view, std::shared_ptr<rtc::PeerConnection> pc, WatchMinute minute) {
  // Also true for a watched camera, which has a log and is sampled; this flag only labels the
  // sample.
  const bool camera = IsCameraKey(key);
  TimePoint minute_start = s_.now();
  const Duration every = s_.qualityEvery();
  while (s_.pause(kTick)) {
    // Read before expire, so a wait for a key frame that begins there is retried from the next
    // pass on.
    const ShareViewer::KeyState k = view.viewer->keyState();
    if (k.closed) return;
    view.viewer->expire();
    if (k.waiting) view.keys->retry();
    if (!view.log) continue;

    const TimePoint now = s_.now();
    const ViewerStats stats = view.viewer->watched();
    std::optional<Json> line = view.log->due(now, stats.window.bits_per_second, stats.window.fresh_fps,
                                             view.viewer->patienceNow(), Totals(stats));
    if (line) {
      {
        std::lock_guard lock(s_.mu());
        // Layer -1 means that no layer has been noted for this key.
        auto l = watch_layers_.find(key);
        (*line)["layer"] = l == watch_layers_.end() ? -1 : l->second.layer;
        (*line)["limited"] = l != watch_layers_.end() && l->second.limited;
      }
      s_.reportLine(1, "watch.stats", *line);
    }
    if (now - minute_start < every) continue;
    InboundCount in;
    bool known = false;
    if (pc) {
      InboundCounts counts = s_.inboundCounts(pc);
      if (auto it = counts.streams.find(view.remote->ssrc()); it != counts.streams.end()) {
        in = it->second;
        known = true;
      }
    }
    bool limited = false;
    {
      std::lock_guard lock(s_.mu());
      if (auto l = watch_layers_.find(key); l != watch_layers_.end()) {
        // limited_seen remembers a limit that came and went within the period, so it still counts
        // though limited is false by now. Clearing it starts the next period afresh, while a limit
        // still in force counts there again through limited.
        limited = l->second.limited_seen || l->second.limited;
        l->second.limited_seen = false;
      }
    }
    s_.countEvent("video_sampled",
                  minute.take(now, in.received, in.lost, known, camera, limited, in.jitter, Totals(stats)));
    // Restarts from now, not from the planned end, so a late pass makes one longer period and no
    // burst of short ones to catch up.
    minute_start = now;
  }
}

}  // namespace orvy::media
