// The share side of the media engine: the user's own screen or window share in a call
// (its session, the quality ladder and lower layers of each capture run, the shared sound,
// the pictures for the shell and the quiet notice), the user's camera and watching what
// others send.
//
// Each behaviour has a file: the session (share_session.cpp), the quality loop of a run
// (share_rate_loop.cpp), the pictures and the quiet watcher (share_watchers.cpp), the
// camera (share_camera.cpp); the ladder, the layers, the sound sender and the watching are
// components of their own (share_rate.h, layer_run.h, share_audio.h, share_watch.h).
//
// Locks, in order: op_mu_ (StartShare, SetShareQuality and stopShare: held while a capture
// starts or stops and while a run's loop is awaited) before the engine's mu before the
// leaves (a sender's, the ladder's, the layers' estimate, the sound sender's, a viewer's,
// the preview queue's, a stop signal's). Every field below op_mu_ is guarded by the
// engine's mu. The capture, the senders, the viewer, the hooks out and the cues are called
// without mu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/share/capture_bridge.h"
#include "media/sides/engine_services.h"
#include "media/share/layer_run.h"
#include "media/share/share_audio.h"
#include "media/share/share_rate.h"
#include "media/share/share_run.h"
#include "media/share/share_watch.h"

namespace orvy::rtc {
class LocalSampleTrack;
template <class T>
class BlockingQueue;
}  // namespace orvy::rtc

namespace orvy::media {

class ShareViewer;

// A stop signal whose waits run on the engine's clock.
class RunStop : public std::enable_shared_from_this<RunStop> {
 public:
  static std::shared_ptr<RunStop> Make() { return std::shared_ptr<RunStop>(new RunStop()); }
  void stop();
  bool stopped();
  // Waits d on the services' clock; false once stopped (at once when it already is).
  bool wait(EngineServices& s, Duration d);
  // Waits for stop.
  void await();

 private:
  RunStop() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A run's quality loop: its stop signal and the signal it gives when done.
struct LoopHandle {
  std::shared_ptr<RunStop> stop = RunStop::Make();
  std::shared_ptr<RunStop> done = RunStop::Make();
};

struct ShareSideOptions {
  // Starts a capture run (source id, max height, fps, start bitrate, sound and sample
  // callbacks). None: through the bridge.
  std::function<Result<std::shared_ptr<CaptureRun>>(const std::string& source, int max_height, int fps, int bps,
                                                       ShareSoundFn sound, ShareFrameFn sample)>
      start;
  // Lists the sources, reports capture errors; it must outlive the engine.
  std::shared_ptr<CaptureBridge> bridge;
  // The share's log lines; none: the standard log.
  std::function<void(const std::string&)> log;
};

ShareFactory MakeShareSide(ShareSideOptions options);

// Offers a top-layer unit to the own preview's queue without waiting. A full queue means
// the preview fell behind: unless it already waits for one, it restarts at the next key
// frame, which the preview's gate asks for.
void OfferPreview(rtc::BlockingQueue<std::vector<uint8_t>>& queue, ShareViewer& viewer, KeyframeGate& gate,
                  std::vector<uint8_t> unit);
// An own preview's viewer: it waits for a key frame and emits each unit as "share:h264"
// under `key` ("me", "me:cam"), numbered by `seq`.
std::shared_ptr<ShareViewer> PreviewViewer(EngineServices& s, std::string key, std::shared_ptr<FrameSeq> seq);
// Hands the queue's units to the viewer on a task of the engine's until the queue closes.
void FeedPreview(EngineServices& s, std::shared_ptr<rtc::BlockingQueue<std::vector<uint8_t>>> queue,
                 std::shared_ptr<ShareViewer> viewer);

class ShareSession final : public ShareSide {
 public:
  static constexpr size_t kPreviewQueue = 16;
  static constexpr Duration kTick = std::chrono::milliseconds(50);

  ShareSession(EngineServices& services, ShareSideOptions options);
  ~ShareSession() override;

  // ---- Read under mu
  ShareState stateLocked() const override;
  ShareTracks tracksLocked() const override;
  bool hearsLocked(const std::string& user_id) const override;
  bool watchedLocked(const std::string& key) const override;
  bool previewWaitsLocked() const override;
  bool camPreviewWaitsLocked() const override;
  bool soundSenderLocked() const override { return sound_ != nullptr; }
  void setSoundRateLocked(int64_t bps, bool fec) override;

  void forgetSendersLocked() override;
  void clearCamerasLocked() override;
  bool noteWatchLayerLocked(const WatchLayer& layer) override;

  void connectionDropped() override;
  void forceKeyframe(int layer) override;
  void forceCamKeyframe() override;
  void layerKeyframe(int layer) override;
  void shareREMB(int layer, int64_t bps, TimePoint at) override;
  int64_t initialRate() override;
  void stopShare(bool with_cue) override;
  void stopWatch(bool tell) override;
  void syncCameras() override;
  void attachViewer(const std::string& key, std::shared_ptr<rtc::TrackRemote> track) override;
  bool pushVideo(const std::shared_ptr<rtc::TrackRemote>& track, const rtc::RtpPacket& packet) override;
  void setPatience(Duration rtt) override;
  void onShareEnded(uint64_t run, const Error& error) override;

  Result<std::vector<ShareSource>> ShareSources() override;
  Status StartShare(const std::string& source_id, const std::string& title, int max_height, int fps,
                    bool sound) override;
  Status SetShareQuality(int max_height, int fps) override;
  void StopShare() override { stopShare(true); }
  void SetSharePreview(bool on) override;
  Status StartCamera() override;
  void StopCamera() override;
  bool CameraPresent() override;
  void WatchShare(const std::string& user_id) override;
  void WatchStreams(const std::string& primary, const std::vector<WatchStream>& streams) override;
  void StopWatch() override;
  void SetWatchQuality(int lines) override;
  void SetHearAll(bool on) override;
  void SetCameras(const std::vector<std::string>& user_ids) override;
  void RequestKeyframe(const std::string& key) override;
  void SetSharePictureSink(std::function<void(std::optional<std::vector<uint8_t>>)> sink) override;

  // The watching half, for the engine's tests.
  Watching& watching() { return watch_; }

  // The specs the quality loop tells: stored and "VOICE_STATE" soon when they changed.
  void tellLayers(const std::vector<LayerSpec>& specs);

  // 15, 30 or 60; anything else is 15.
  static int NormalFPS(int fps) { return fps == 30 || fps == 60 ? fps : 15; }

 private:
  // What the running capture was started with.
  struct RunInfo {
    std::string source;
    int max_height = 0;
    int fps = 15;
    ShareSoundFn sound;
    ShareFrameFn sample;
    std::shared_ptr<LayerFrames> frames;
  };
  struct Started {
    std::shared_ptr<CaptureRun> capture;
    std::shared_ptr<ShareRate> rate;
    std::shared_ptr<LowerLayers> layers;
    LoopHandle loop;
    std::vector<LayerSpec> told;
  };
  using PictureSink = std::function<void(std::optional<std::vector<uint8_t>>)>;

  Result<ShareSenders> newShareTracks();
  // `cancel` ends a wait for the user (the desktop's picker) with "canceled".
  Result<Started> startCapture(const RunInfo& run, const ShareSenders& senders, const CancelPtr& cancel);
  // A capture start that stopShare may cancel: registered (under mu) for as long as it lives,
  // from before op_mu_ is taken, so that a stop never queues behind a picker left open.
  class PendingStart;
  void halt(const std::shared_ptr<CaptureRun>& capture, const LoopHandle& loop);
  void endShare(bool chime, std::function<void()> halt);
  void installRunLocked(const Started& s, const RunInfo& run);
  void log(const std::string& line) const { log_(line); }

  // share_camera.cpp
  // The camera of run `run` failed (or, without one, whichever runs is stopped): it stops,
  // after "voice:error" when a failure is given; nothing when another run has replaced it.
  void endCamera(std::optional<uint64_t> run, std::optional<Error> failure);

  // share_rate_loop.cpp
  void rateLoop(std::shared_ptr<CaptureRun> capture, std::shared_ptr<ShareRate> rate,
                std::shared_ptr<LowerLayers> layers, ShareSenders senders, std::shared_ptr<LayerFrames> frames,
                LoopHandle loop);
  // share_watchers.cpp
  // The picture task of one share; it starts once the share before it has told the sink
  // its end (`before`, that share's task's end; none for the first share).
  void sendPictures(LoopHandle task, std::shared_ptr<RunStop> before);
  void watchQuiet(std::shared_ptr<class ShareQuiet> quiet, std::shared_ptr<RunStop> stop);

  EngineServices& s_;
  const ShareSideOptions options_;
  const std::function<void(const std::string&)> log_;
  // Lets the bridge's end callbacks reach this side only while it lives.
  struct Life;
  const std::shared_ptr<Life> life_;
  // Runs fn on a task of the engine's while the side lives: a native thread that reports
  // never waits for the engine.
  static void Relay(const std::shared_ptr<Life>& life, std::function<void(ShareSession&)> fn);

  Watching watch_;

  std::mutex op_mu_;

  // Guarded by the engine's mu.
  std::vector<CancelPtr> starting_;  // the cancels of the capture starts under way
  ShareSenders video_;
  std::shared_ptr<rtc::LocalSampleTrack> sound_track_;
  std::shared_ptr<CaptureRun> share_;
  std::shared_ptr<ShareRate> rate_;
  std::shared_ptr<LowerLayers> layers_;
  std::optional<LoopHandle> loop_;
  std::optional<RunInfo> run_;
  std::shared_ptr<ShareViewer> self_viewer_;
  std::shared_ptr<rtc::BlockingQueue<std::vector<uint8_t>>> self_preview_;
  PictureSink picture_sink_;
  std::optional<LoopHandle> pictures_;  // the picture task's stop, and its end
  std::shared_ptr<RunStop> pictures_end_;  // the latest share's picture task's end, kept past the share
  std::shared_ptr<RunStop> quiet_stop_;
  bool preview_off_ = false;
  std::string title_;
  std::string codec_;
  std::shared_ptr<ShareLog> share_log_;
  std::shared_ptr<ShareAudio> sound_;
  // The camera: its capture, its preview's viewer and queue (closing the queue ends the
  // feeder), and its sender, made on the first start and kept for the later ones.
  std::shared_ptr<CameraCapture> cam_;
  std::shared_ptr<ShareViewer> cam_viewer_;
  std::shared_ptr<rtc::BlockingQueue<std::vector<uint8_t>>> cam_preview_;
  std::shared_ptr<VideoSender> cam_video_;
};

}  // namespace orvy::media
