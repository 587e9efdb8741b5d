/*
 * Starts, changes and ends a screen share, and relays the capture bridge's end reports to the
 * session. A start prepares senders, sound and preview, starts the capture with a quality loop
 * beside it, and installs them under the engine's lock only if the same call is still on. A
 * quality change swaps the capture run but keeps the senders and the preview; an ending detaches
 * the session's state first and stops the pieces outside that lock. op_mu_ admits one such
 * operation at a time, and starting_ lets a stop cancel a start that holds it.
 */
#include "media/share/share_side.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "common/log.h"
#include "internal/h264/sps.h"
#include "media/share/share_timers.h"
#include "media/share/share_watchers.h"
#include "media/video/share_viewer.h"
#include "media/share/source_watch.h"
#include "rtc/blocking_queue.h"
#include "rtc/track_local.h"

namespace orvy::media {

namespace {

using namespace std::chrono_literals;
using PreviewQueue = rtc::BlockingQueue<std::vector<uint8_t>>;

using share::Stats;

int64_t SinceEpoch(TimePoint t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// The bridge's run behind the session's face; the bridge's captures offer pictures but
// cannot tell whether a window is in front.
class BridgeRun final : public CaptureRun {
 public:
  explicit BridgeRun(std::shared_ptr<ScreenShare> s) : s_(std::move(s)) {}
  std::string encoderName() const override { return s_->encoderName(); }
  void forceKeyframe(int layer) override { s_->forceKeyframe(layer); }
  int layers() override { return s_->layers(); }
  void setBitrate(int layer, int bps) override { s_->setBitrate(layer, bps); }
  void setLayer(int layer, int height, int fps, int bps) override { s_->setLayer(layer, height, fps, bps); }
  void setQuality(int max_height, int fps) override { s_->setQuality(max_height, fps); }
  void stop() override { s_->stop(); }
  uint64_t generation() const override { return s_->generation(); }
  std::optional<Result<std::string>> picture(int max_width) override { return s_->picture(max_width); }

 private:
  std::shared_ptr<ScreenShare> s_;
};

}  // namespace

std::shared_ptr<CaptureRun> BridgeCapture(std::shared_ptr<ScreenShare> share) {
  return std::make_shared<BridgeRun>(std::move(share));
}

// A unit the queue does not take leaves a gap that later frames may build on, so the viewer starts
// over and a key frame is requested. A viewer already waiting for one needs neither.
void OfferPreview(PreviewQueue& queue, ShareViewer& viewer, KeyframeGate& gate, std::vector<uint8_t> unit) {
  if (queue.Push(std::move(unit)) || viewer.keyState().waiting) return;
  viewer.restart();
  gate.request();
}

std::shared_ptr<ShareViewer> PreviewViewer(EngineServices& s, std::string key, std::shared_ptr<FrameSeq> seq) {
  ViewerCallbacks cb;
  cb.on_au = [&s, key = std::move(key), seq = std::move(seq)](std::span<const uint8_t> au, bool is_key) {
    EmitFrame(s, *seq, key, au, is_key);
  };
  return std::make_shared<ShareViewer>([&s] { return s.now(); }, std::move(cb));
}

// The task runs until Pop returns something other than an item. It holds the queue and the viewer
// itself, so the session may drop both before it has finished.
void FeedPreview(EngineServices& s, std::shared_ptr<PreviewQueue> queue, std::shared_ptr<ShareViewer> viewer) {
  s.go([queue = std::move(queue), viewer = std::move(viewer)] {
    std::vector<uint8_t> au;
    while (queue->Pop(au) == PreviewQueue::Outcome::item) viewer->feedLocal(au);
  });
}

// ---- RunStop

void RunStop::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool RunStop::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

// Sleeps until the timer fires or stop() is called, and returns false once stopped, even if the
// time ran out as well. The flag is shared and the object held weakly because the timer's callback
// may outlive this call. weak_from_this needs the object to be owned by a shared pointer, or the
// timer could not wake it.
bool RunStop::wait(EngineServices& s, Duration d) {
  auto fired = std::make_shared<bool>(false);
  std::weak_ptr<RunStop> weak = weak_from_this();
  StopFn cancel = s.after(d, [weak, fired] {
    if (auto self = weak.lock()) {
      {
        // Set under the mutex, so the change cannot slip in between the waiter's check and its
        // sleep and leave it asleep.
        std::lock_guard lock(self->mu_);
        *fired = true;
      }
      self->cv_.notify_all();
    }
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return *fired || stopped_; });
  const bool passed = !stopped_;
  lock.unlock();
  cancel();
  return passed;
}

void RunStop::await() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
}

// ---- The side's life, for the bridge's callback

struct ShareSession::Life {
  std::mutex mu;
  std::condition_variable idle;
  // Null once the destructor has begun; a report that finds it so is dropped.
  ShareSession* side = nullptr;
  // Relayed tasks that have not finished; the destructor waits for zero.
  int busy = 0;
};

ShareFactory MakeShareSide(ShareSideOptions options) {
  return [options](EngineServices& s) { return std::make_unique<ShareSession>(s, options); };
}

ShareSession::ShareSession(EngineServices& services, ShareSideOptions options)
    : s_(services),
      options_(std::move(options)),
      log_(options_.log ? options_.log : [](const std::string& line) { LogLine(line); }),
      life_(std::make_shared<Life>()),
      watch_(services) {
  life_->side = this;
  if (options_.bridge) {
    // The callbacks hold the Life and not the session, so the bridge may keep and call them after
    // the session is gone.
    options_.bridge->setShareEndCallback([life = life_](uint64_t run, Error err) {
      Relay(life, [run, err](ShareSession& side) { side.onShareEnded(run, err); });
    });
    // The camera's report comes on its own thread, which stopping it waits for.
    options_.bridge->setCameraEndCallback([life = life_](uint64_t run, Error err) {
      Relay(life, [run, err](ShareSession& side) { side.endCamera(run, err); });
    });
  }
}

void ShareSession::Relay(const std::shared_ptr<Life>& life, std::function<void(ShareSession&)> fn) {
  std::unique_lock lock(life->mu);
  if (life->side == nullptr) return;
  ShareSession* side = life->side;
  // Counted under the same lock that read side: the destructor either clears side before this
  // report looks, or sees the count and waits. The task itself runs without the lock, so reports
  // do not hold each other up.
  ++life->busy;
  lock.unlock();
  side->s_.go([life, side, fn = std::move(fn)] {
    fn(*side);
    std::lock_guard done(life->mu);
    if (--life->busy == 0) life->idle.notify_all();
  });
}

ShareSession::~ShareSession() {
  std::unique_lock lock(life_->mu);
  // Cleared before the wait, so no new task can join while the ones already counted run out.
  life_->side = nullptr;
  life_->idle.wait(lock, [&] { return life_->busy == 0; });
  lock.unlock();
  // The engine stops the camera with the call; a camera still on here must not reach a
  // side that is gone.
  if (cam_) cam_->stop();
  if (cam_preview_) cam_preview_->Close();
}

// ---- Reads under mu

ShareState ShareSession::stateLocked() const {
  ShareState st;
  st.sharing = share_ != nullptr;
  st.title = title_;
  st.codec = codec_;
  st.camera = cam_ != nullptr;
  if (run_) {
    st.height = run_->max_height;
    st.fps = run_->fps;
  }
  watch_.stateLocked(st);
  return st;
}

ShareTracks ShareSession::tracksLocked() const {
  ShareTracks t;
  for (const auto& v : video_) t.video.push_back(v->track());
  t.sound = sound_track_;
  if (cam_video_) t.camera = cam_video_->track();
  return t;
}

bool ShareSession::previewWaitsLocked() const {
  if (!self_viewer_) return false;
  ShareViewer::KeyState k = self_viewer_->keyState();
  return k.waiting && !k.closed;
}

void ShareSession::setSoundRateLocked(int64_t bps, bool fec) {
  if (!sound_) return;
  sound_->setBitrate(bps);
  sound_->setFEC(fec);
}

// endShare keeps the senders for the next share of the call; with video_ cleared here, StartShare
// creates new ones.
void ShareSession::forgetSendersLocked() {
  video_.clear();
  sound_track_.reset();
  cam_video_.reset();
}

// ---- Senders and capture runs

Result<ShareSenders> ShareSession::newShareTracks() {
  auto clock = std::make_shared<RtpClock>();
  // The engine's cipher outlives the side and so every sender.
  std::shared_ptr<FrameCrypt> crypt(std::shared_ptr<FrameCrypt>(), &s_.crypt());
  ShareSenders senders;
  for (int i = 0; i < 3; ++i) {
    Result<std::shared_ptr<VideoSender>> made =
        VideoSender::Create(i == 0 ? "video" : "video:" + std::to_string(i), "screen", clock, crypt);
    if (!made.ok()) return made.error();
    (*made)->SetColour(h264::kColourBT709);
    senders.push_back(std::move(*made));
  }
  return senders;
}

// Starts the capture and its quality loop without installing either. The loop already runs when
// this returns, so the caller must install the result or halt it; on an error no loop was started
// and there is nothing to halt.
Result<ShareSession::Started> ShareSession::startCapture(const RunInfo& run, const ShareSenders& senders,
                                                        const CancelPtr& cancel) {
  Started out;
  out.rate = std::make_shared<ShareRate>(run.max_height, run.fps, 10s);
  for (const auto& sender : senders) sender->ForgetSize();
  Result<std::shared_ptr<CaptureRun>> capture = [&]() -> Result<std::shared_ptr<CaptureRun>> {
    const int bps = static_cast<int>(out.rate->initial());
    if (options_.start) return options_.start(run.source, run.max_height, run.fps, bps, run.sound, run.sample);
    if (!options_.bridge) return Error("screen share: no screen capture on this system");
    Result<std::shared_ptr<ScreenShare>> s =
        options_.bridge->startScreenShare(run.source, run.max_height, run.fps, bps, run.sound, run.sample, cancel);
    if (!s.ok()) return s.error();
    return BridgeCapture(std::move(*s));
  }();
  if (!capture.ok()) return capture.error();
  out.capture = std::move(*capture);
  // Senders outlive a run and may carry the colour of the encoder before, so it is set again for
  // each run.
  const h264::Colour colour =
      encoderKind(out.capture->encoderName()) == "openh264" ? h264::kColourSMPTE170M : h264::kColourBT709;
  for (size_t i = 0; i < senders.size(); ++i) {
    if (senders[i]->SetColour(colour)) out.capture->forceKeyframe(static_cast<int>(i));
  }
  // Three senders and a capture that offers one layer give 1; a capture that reports 0 still
  // counts as 1.
  const int most = std::max(1, std::min(static_cast<int>(senders.size()), out.capture->layers()));
  out.layers = std::make_shared<LowerLayers>(most, log_);
  int slots = 1;
  {
    std::lock_guard lock(s_.mu());
    slots = std::min(s_.fields().share_max, static_cast<int>(senders.size()));
  }
  out.told = out.layers->told(0, run.fps, slots, s_.now());
  // The loop gets its own shared pointers, so endShare may reset the members while it still runs.
  // It also uses the session itself, which therefore has to outlive it.
  s_.go([this, c = out.capture, r = out.rate, l = out.layers, senders, f = run.frames, loop = out.loop] {
    rateLoop(c, r, l, senders, f, loop);
  });
  return out;
}

// The loop drives the capture, up to stopping its lower layers on the way out, so the capture is
// stopped only after done is set. Don't call this with the engine's lock held: the loop takes that
// lock in its passes, and the wait would never end.
void ShareSession::halt(const std::shared_ptr<CaptureRun>& capture, const LoopHandle& loop) {
  loop.stop->stop();
  loop.done->await();
  capture->stop();
}

void ShareSession::installRunLocked(const Started& s, const RunInfo& run) {
  share_ = s.capture;
  rate_ = s.rate;
  layers_ = s.layers;
  loop_ = s.loop;
  run_ = run;
  codec_ = s.capture->encoderName();
  CallFields& f = s_.fields();
  f.share_told = s.told;
  f.told_most = std::max(f.told_most, static_cast<int>(s.told.size()));
}

// ---- Page operations

class ShareSession::PendingStart {
 public:
  // Registered for as long as the object lives. Both the constructor and the destructor take the
  // engine's lock, so the object must be neither made nor destroyed under it.
  explicit PendingStart(ShareSession& side) : side_(side) {
    std::lock_guard lock(side_.s_.mu());
    side_.starting_.push_back(cancel_);
  }
  ~PendingStart() {
    std::lock_guard lock(side_.s_.mu());
    std::erase(side_.starting_, cancel_);
  }
  PendingStart(const PendingStart&) = delete;
  PendingStart& operator=(const PendingStart&) = delete;
  const CancelPtr& cancel() const { return cancel_; }
  bool canceled() const { return cancel_->canceled(); }

 private:
  ShareSession& side_;
  const CancelPtr cancel_ = CancelSignal::Make();
};

Status ShareSession::StartShare(const std::string& source_id, const std::string& title, int max_height, int fps,
                                bool sound) {
  // Made before op_mu_ is taken, so that a stop can also cancel a start still queued for that
  // lock.
  PendingStart pending(*this);
  std::lock_guard op(op_mu_);
  ShareSenders senders;
  std::shared_ptr<rtc::LocalSampleTrack> track;
  std::string channel;
  uint64_t call = 0;
  {
    std::lock_guard lock(s_.mu());
    const CallFields& f = s_.fields();
    if (f.channel_id.empty() || f.ending) return Error("join a voice channel before sharing");
    // With a share already on, the call succeeds and changes nothing, whatever source or quality
    // it asks for.
    if (share_) return Ok();
    senders = video_;
    track = sound_track_;
    channel = f.channel_id;
    // Kept for the check after the capture has started: the channel id alone would not tell a call
    // that was left and joined again from the same call.
    call = f.ended_calls;
  }
  if (senders.empty()) {
    Result<ShareSenders> made = newShareTracks();
    if (!made.ok()) return made.error();
    rtc::CodecCapability opus{"audio/opus", 48000, 2, {}, {}};
    Result<std::shared_ptr<rtc::LocalSampleTrack>> t = rtc::LocalSampleTrack::Create(opus, "shareaudio", "screen");
    if (!t.ok()) return t.error();
    senders = std::move(*made);
    track = std::move(*t);
  }

  auto queue = std::make_shared<PreviewQueue>(kPreviewQueue);
  EngineServices& s = s_;
  auto viewer = PreviewViewer(s_, "me", watch_.frames());
  auto frames = std::make_shared<LayerFrames>();

  // A maximum height below zero is the source's own, as 0 is.
  RunInfo run{source_id, std::max(max_height, 0), NormalFPS(fps), nullptr, nullptr, frames};

  std::shared_ptr<ShareAudio> audio;
  std::shared_ptr<ShareQuiet> quiet;
  int64_t sound_bps = 0;
  if (sound) {
    {
      std::lock_guard lock(s_.mu());
      sound_bps = s_.audio().stateLocked().share_sound_bps;
    }
    Result<std::shared_ptr<ShareAudio>> made = ShareAudio::Make(
        [track](std::span<const uint8_t> packet, std::chrono::microseconds d) { return track->WriteSample(packet, d); },
        s_.crypt(), sound_bps);
    if (!made.ok()) return made.error();
    audio = std::move(*made);
    quiet = std::make_shared<ShareQuiet>();
    run.sound = [&s, audio, quiet](std::span<const int16_t> pcm) {
      quiet->heard(pcm, s.now());
      audio->push(pcm);
    };
  }
  // Works on its own copies of the senders, queue and viewer and on the engine, not on the
  // session, so a late sample finds them alive after endShare has dropped the members. Each
  // layer's time is stored for the lower layers' control, but only layer 0 feeds the preview.
  run.sample = [&s, senders, frames, queue, viewer](int layer, MediaSample sample) {
    if (layer < 0 || static_cast<size_t>(layer) >= senders.size()) return;
    const TimePoint now = s.now();
    if (layer < 3) frames->at[static_cast<size_t>(layer)] = SinceEpoch(now);
    const bool fresh = sample.metadata != RepeatMarker();
    std::vector<uint8_t> unit = senders[static_cast<size_t>(layer)]->Write(sample.data, now, fresh);
    if (layer == 0) OfferPreview(*queue, *viewer, s.previewKeys(), std::move(unit));
  };

  Result<Started> started = startCapture(run, senders, pending.cancel());
  if (!started.ok()) {
    viewer->close();
    return started.error();
  }
  FeedPreview(s_, queue, viewer);

  LoopHandle pictures;
  std::shared_ptr<RunStop> pictures_before;
  std::shared_ptr<RunStop> quiet_stop;
  bool call_gone = false;
  {
    std::lock_guard lock(s_.mu());
    const CallFields& f = s_.fields();
    // The call ended while the capture started: its end stopped what it found, not this.
    call_gone = f.channel_id != channel || f.ending || f.ended_calls != call;
    if (!call_gone) {
      installRunLocked(*started, run);
      video_ = senders;
      sound_track_ = track;
      sound_ = audio;
      // Read again because the sound rate may have changed while the capture was starting.
      if (sound_) sound_->setBitrate(s_.audio().stateLocked().share_sound_bps);
      title_ = title;
      self_viewer_ = viewer;
      self_preview_ = queue;
      share_log_ = newShareLog(s_.now(), Stats(senders[0]->Measured(s_.now())), encoderKind(codec_));
      if (preview_off_) viewer->setPaused(true);
      pictures_ = pictures;
      // An ended share does not wait for its picture task, so the end of the last one is handed to
      // the new task along with its own handle.
      pictures_before = std::exchange(pictures_end_, pictures.done);
      if (sound) quiet_stop_ = quiet_stop = RunStop::Make();
    }
  }
  // Nothing was installed, so endShare has nothing to take down and the local pieces are stopped
  // here, outside the engine's lock, which the loop needs in order to finish.
  if (call_gone) {
    halt(started->capture, started->loop);
    queue->Close();
    viewer->close();
    return Error("join a voice channel before sharing");
  }
  if (quiet_stop) s_.go([this, quiet, quiet_stop] { watchQuiet(quiet, quiet_stop); });
  s_.go([this, pictures, pictures_before] { sendPictures(pictures, pictures_before); });
  s_.resetEstimate(started->rate->initial());

  s_.sendState();
  s_.emitMe();
  const std::string codec = started->capture->encoderName();
  log(share::Line("share: started %dp@%d on %s, in up to %d layers", run.max_height, run.fps, codec.c_str(),
             started->layers->most()));
  s_.reportLine(1, "share.started",
                shareStartedLine(codec, source_id, run.max_height, run.fps, sound, started->layers->most()));
  s_.audio().PlayChime("share");
  return Ok();
}

Status ShareSession::SetShareQuality(int max_height, int fps) {
  PendingStart pending(*this);
  std::lock_guard op(op_mu_);
  std::shared_ptr<CaptureRun> capture;
  LoopHandle loop;
  RunInfo old;
  ShareSenders senders;
  {
    std::lock_guard lock(s_.mu());
    if (!share_ || !loop_ || !run_) return Error("you are not sharing");
    capture = share_;
    loop = *loop_;
    old = *run_;
    senders = video_;
  }
  RunInfo want = old;
  want.max_height = std::max(max_height, 0);
  want.fps = NormalFPS(fps);
  // Compared after clamping and normalising: a height of -1 asked for while 0 runs, at the same
  // rate, restarts nothing.
  if (want.max_height == old.max_height && want.fps == old.fps) return Ok();

  // The old run ends before the new one starts. share_ goes on naming it until installRunLocked,
  // but op_mu_ keeps onShareEnded out meanwhile, so a late report of the old run is then compared
  // with the new generation and dropped.
  halt(capture, loop);
  RunInfo ran = want;
  Result<Started> started = startCapture(want, senders, pending.cancel());
  // The desktop may ask the user again; a cancel there, or a stop meanwhile, ends the share
  // as asked, with no second question and no error.
  auto gave_up = [&] { return !started.ok() && (pending.canceled() || started.error().is(ErrorKind::canceled)); };
  if (!started.ok() && !gave_up()) {
    log(share::Line("share: %dp@%d did not start: %s", want.max_height, want.fps, started.error().text().c_str()));
    // The second try goes back to the old quality. If it works the share goes on, yet the caller
    // still gets an error, as ran then differs from want.
    ran = old;
    started = startCapture(old, senders, pending.cancel());
  }
  if (gave_up()) {
    // No halt function is passed, since the old run is already halted and no new one started.
    endShare(true, nullptr);
    return CancelSignal::Canceled();
  }
  if (!started.ok()) {
    Error stopped("screen share stopped: " + started.error().text(), started.error().kind());
    s_.emitError(stopped);
    endShare(true, nullptr);
    return started.error();
  }
  {
    std::lock_guard lock(s_.mu());
    // Just the run, its ladder, layers and loop are replaced. The sample and sound callbacks were
    // copied with the old RunInfo and still feed the same senders, preview and sound.
    installRunLocked(*started, ran);
  }
  s_.sendState();
  s_.emitMe();
  log(share::Line("share: now %dp@%d on %s", ran.max_height, ran.fps, started->capture->encoderName().c_str()));
  if (ran.max_height != want.max_height || ran.fps != want.fps) {
    return Error("the share could not change to that quality");
  }
  return Ok();
}

void ShareSession::stopShare(bool with_cue) {
  // A start that waits for the user gives up first: it holds op_mu_ meanwhile.
  std::vector<CancelPtr> starting;
  {
    std::lock_guard lock(s_.mu());
    starting = starting_;
  }
  for (const CancelPtr& c : starting) c->Cancel();
  std::lock_guard op(op_mu_);
  std::shared_ptr<CaptureRun> capture;
  std::optional<LoopHandle> loop;
  {
    std::lock_guard lock(s_.mu());
    capture = share_;
    loop = loop_;
  }
  // A cancelled start leaves no share behind and there is nothing to end; one that finished before
  // the cancel reached it has installed its run, which is ended below.
  if (!capture) return;
  endShare(with_cue, [&] {
    if (loop) halt(capture, *loop);
    else capture->stop();
  });
}

// The callers hold op_mu_, so no start or quality change can install a run halfway through. The
// members are cleared before the run is halted, so a last pass of the loop finds no share in
// tellLayers and cannot fill share_told again. A null halt_run means that no run is left to stop.
void ShareSession::endShare(bool chime, std::function<void()> halt_run) {
  std::shared_ptr<ShareViewer> viewer;
  std::shared_ptr<PreviewQueue> preview;
  std::shared_ptr<ShareLog> share_log;
  std::optional<LoopHandle> pictures;
  std::shared_ptr<RunStop> quiet_stop;
  ShareSenders senders;
  {
    std::lock_guard lock(s_.mu());
    share_.reset();
    rate_.reset();
    layers_.reset();
    loop_.reset();
    run_.reset();
    sound_.reset();
    s_.fields().share_told.clear();
    title_.clear();
    codec_.clear();
    viewer = std::move(self_viewer_);
    preview = std::move(self_preview_);
    share_log = std::move(share_log_);
    pictures = std::move(pictures_);
    pictures_.reset();
    quiet_stop = std::move(quiet_stop_);
    // Copied, not moved: the final reading below needs the senders, and the next share uses them
    // again.
    senders = video_;
  }
  if (halt_run) halt_run();
  if (preview) preview->Close();
  if (quiet_stop) quiet_stop->stop();
  // The picture task tells the sink of the end itself, after any picture on its way: an
  // upload may take the API client's whole time-out, and neither a stop nor the end of the
  // call (under the join lock) waits for it.
  if (pictures) pictures->stop->stop();
  if (viewer) viewer->close();
  if (share_log && !senders.empty()) {
    const TimePoint now = s_.now();
    Json ended = share_log->ended(Stats(senders[0]->Measured(now)), now);
    log(share::Line("share: ended after %ds, %d kbps on average, %.0f%% of the time under 1 Mbps, %d quality steps",
               ended.value("seconds", 0), ended.value("avg_kbps", 0), ended.value("low_pct", 0.0),
               ended.value("steps", 0)));
    s_.reportLine(1, "share.ended", ended);
  }
  if (chime) s_.audio().PlayChime("unshare");
  s_.sendState();
  s_.emitMe();
}

void ShareSession::onShareEnded(uint64_t run, const Error& error) {
  std::lock_guard op(op_mu_);
  std::shared_ptr<CaptureRun> capture;
  std::optional<LoopHandle> loop;
  std::string title;
  {
    std::lock_guard lock(s_.mu());
    // A report of a run that a quality change has already replaced is stale.
    if (!share_ || share_->generation() != run) return;
    capture = share_;
    loop = loop_;
    title = title_;
  }
  const std::string gone = WindowGoneError().text();
  // Either the kind or a text that begins with the window-gone message counts, so a report with
  // details added after that message is still told as a closed source and not as an error.
  if (error.kind() == ErrorKind::gone || error.text().compare(0, gone.size(), gone) == 0) {
    log("media: screen share ended: " + error.text());
    s_.emit("share:source_closed", Json{{"title", title}});
  } else {
    s_.emitError(Error("screen share stopped: " + error.text(), error.kind()));
  }
  // The capture has ended by itself, but its quality loop still runs and has to be halted like
  // that of any other share.
  endShare(true, [&] {
    if (loop) halt(capture, *loop);
    else capture->stop();
  });
}

// ---- Key frames, estimates, layers

void ShareSession::forceKeyframe(int layer) {
  std::shared_ptr<CaptureRun> capture;
  {
    std::lock_guard lock(s_.mu());
    capture = share_;
  }
  if (capture) capture->forceKeyframe(layer);
}

void ShareSession::layerKeyframe(int layer) {
  if (layer < 0 || layer > 2) return;
  std::shared_ptr<VideoSender> top;
  {
    std::lock_guard lock(s_.mu());
    std::optional<std::vector<bool>>& wanted = s_.fields().layer_wanted;
    // A key frame request counts as wanting the layer: with {true, false, false}, a request for
    // layer 1 makes it {true, true, false}. With no list there is nothing to mark, as the quality
    // loop then takes the top as wanted.
    if (wanted && static_cast<size_t>(layer) < wanted->size() && !(*wanted)[static_cast<size_t>(layer)]) {
      std::vector<bool> copy = *wanted;
      copy[static_cast<size_t>(layer)] = true;
      wanted = std::move(copy);
    }
    if (layer == 0 && share_ && !video_.empty()) top = video_[0];
  }
  // Switched on here rather than at the loop's next pass, so that the requested key frame can go
  // out. If the top is on hold, that pass switches it off again.
  if (top && !top->Sending()) top->SetSending(true);
  s_.shareKeys(layer).request();
}

void ShareSession::shareREMB(int layer, int64_t bps, TimePoint at) {
  std::shared_ptr<ShareRate> rate;
  std::shared_ptr<LowerLayers> layers;
  {
    std::lock_guard lock(s_.mu());
    rate = rate_;
    layers = layers_;
  }
  // One layer's reports count at a time: with a lowest layer of 2, those for 0 and 1 are dropped,
  // and the top's reach the ladder only when lowest is 0.
  const int lowest = layers ? layers->lowest() : 0;
  if (lowest > 0) {
    if (layer == lowest) layers->onREMB(bps, at);
  } else if (layer == 0 && rate) {
    rate->onREMB(bps, at);
  }
}

int64_t ShareSession::initialRate() {
  std::shared_ptr<ShareRate> rate;
  {
    std::lock_guard lock(s_.mu());
    rate = rate_;
  }
  return rate ? rate->initial() : 0;
}

void ShareSession::tellLayers(const std::vector<LayerSpec>& specs) {
  {
    std::lock_guard lock(s_.mu());
    CallFields& f = s_.fields();
    // The loop calls this on each full pass, so equal specs must not send the state again. Without
    // a share the call comes from a loop not yet installed or already detached, and is ignored.
    if (!share_ || specs == f.share_told) return;
    f.share_told = specs;
    f.told_most = std::max(f.told_most, static_cast<int>(specs.size()));
  }
  s_.stateSoon();
}

void ShareSession::SetSharePreview(bool on) {
  std::shared_ptr<ShareViewer> viewer;
  {
    std::lock_guard lock(s_.mu());
    // Remembered even without a share, so the next one starts with its preview paused if it was
    // switched off.
    preview_off_ = !on;
    viewer = self_viewer_;
  }
  if (viewer && viewer->setPaused(!on) && on) s_.previewKeys().request();
}

Result<std::vector<ShareSource>> ShareSession::ShareSources() {
  // Without a bridge the list is empty rather than an error.
  if (!options_.bridge) return std::vector<ShareSource>{};
  return options_.bridge->listShareSources();
}

}  // namespace orvy::media
