// The share session on the recording services and a capture bridge over a fake native
// layer: starting, quality changes and their failures, stops and capture errors, key
// frames and the preview, the pictures, and the quality loop of a run on a manual clock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine_fakes.h"
#include "share_side_fakes.h"
#include "internal/bwe/time.h"
#include "media/share/share_side.h"
#include "media/video/share_viewer.h"
#include "media/video/x264_session.h"
#include "rtc/blocking_queue.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using testing::Args;
using testing::Entry;
using testing::Journal;
using testing::FakeNative;
using testing::FullHDKeyUnit;
using testing::RecordingServices;

bwe::Snapshot Est(int64_t target, int64_t ceiling = 0) {
  bwe::Snapshot s;
  s.Target = target;
  s.Ceiling = ceiling;
  return s;
}

struct SessionRig {
  Journal journal;
  RecordingServices services{journal};
  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
  std::mutex logs_mu;
  std::vector<std::string> logs;
  ShareSession* side = nullptr;
  std::vector<std::optional<std::vector<uint8_t>>> pictures;  // guarded by logs_mu

  // start: capture runs of the test's own instead of the bridge's.
  explicit SessionRig(decltype(ShareSideOptions::start) start = nullptr) {
    ShareSideOptions o;
    o.bridge = bridge;
    o.start = std::move(start);
    o.log = [this](const std::string& line) {
      std::lock_guard lock(logs_mu);
      logs.push_back(line);
    };
    auto s = std::make_unique<ShareSession>(services, o);
    side = s.get();
    services.UseShare(std::move(s));
    services.SetChannel("c1");
    side->SetSharePictureSink([this](std::optional<std::vector<uint8_t>> p) {
      std::lock_guard lock(logs_mu);
      pictures.push_back(std::move(p));
    });
  }
  ~SessionRig() {
    side->stopShare(false);
    services.Close();
    services.JoinTasks();
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(logs_mu);
    return logs;
  }
  bool Logged(const std::string& prefix) {
    for (const std::string& l : Logs()) {
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
  ShareState State() {
    std::lock_guard lock(services.mu());
    return side->stateLocked();
  }
  // Starts a share and waits until its loop and picture task (and quiet watcher, with
  // sound) wait on the clock.
  Status Start(const std::string& source, int height, int fps, bool sound = false) {
    const size_t before = services.clock.pending();
    Status st = side->StartShare(source, "S", height, fps, sound);
    if (st.ok()) {
      EXPECT_TRUE(services.clock.AwaitPending(before + (sound ? 3 : 2)));
    }
    return st;
  }
  // Moves the clock on in 50 ms steps, each time until the tasks that wait on it have
  // waited again (the quality loop has finished its tick).
  void Step(Duration d) {
    for (Duration done = 0s; done < d; done += 50ms) {
      size_t pending = services.clock.pending();
      services.clock.Advance(50ms);
      ASSERT_TRUE(services.clock.AwaitPending(pending));
    }
  }
};

TEST(ShareSession, StartsOnlyInACallAndOnce) {
  SessionRig r;
  r.services.SetChannel("");
  Status st = r.side->StartShare("display:1", "Screen 1", 0, 60, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "join a voice channel before sharing");
  EXPECT_EQ(r.native->Count("start"), 0u);

  r.services.SetChannel("c1");
  ASSERT_TRUE(r.side->StartShare("display:1", "Screen 1", 0, 60, false).ok());
  // x264 counts as "openh264": BT.601 colour, so every layer's key frame is forced at once.
  EXPECT_EQ(r.native->Calls(), (std::vector<std::string>{"start 1 0 60 6000000 0", "key 0", "key 1", "key 2"}));
  EXPECT_EQ(r.Logs().front(), "share: started 0p@60 on x264 (software), in up to 3 layers");
  ShareState s = r.State();
  EXPECT_TRUE(s.sharing);
  EXPECT_EQ(s.title, "Screen 1");
  EXPECT_EQ(s.codec, "x264 (software)");
  EXPECT_EQ(s.fps, 60);
  {
    std::lock_guard lock(r.services.mu());
    EXPECT_EQ(r.services.fields().share_told, (std::vector<LayerSpec>{{0, 60}}));  // one slot before an offer
    EXPECT_EQ(r.services.fields().told_most, 1);
    ShareTracks t = r.side->tracksLocked();
    ASSERT_EQ(t.video.size(), 3u);
    EXPECT_EQ(t.video[1]->id(), "video:1");
    EXPECT_EQ(t.video[2]->stream_id(), "screen");
    ASSERT_TRUE(t.sound);
    EXPECT_EQ(t.sound->id(), "shareaudio");
  }
  std::vector<std::string> names = r.journal.names();
  for (const char* want : {"resetEstimate", "sendState", "emitMe", "report share.started", "audio.PlayChime"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(r.journal.Starting("audio.PlayChime").back().value, Args("share"));
  Json started = r.journal.Starting("report share.started").back().value["properties"];
  EXPECT_EQ(started["source"], "display");
  EXPECT_EQ(started["layers"], 3);

  r.journal.Clear();
  EXPECT_TRUE(r.side->StartShare("display:2", "Screen 2", 720, 30, true).ok());
  EXPECT_EQ(r.native->Count("start"), 1u);
  EXPECT_TRUE(r.journal.entries().empty());
}

TEST(ShareSession, FrameRatesOtherThan15_30_60Count15) {
  SessionRig r;
  ASSERT_TRUE(r.side->StartShare("display:1", "S", 720, 24, false).ok());
  EXPECT_EQ(r.native->Calls().front(), "start 1 720 15 1500000 0");
  EXPECT_TRUE(r.side->SetShareQuality(720, 24).ok());  // the running quality: nothing restarts
  EXPECT_TRUE(r.side->SetShareQuality(720, 15).ok());
  EXPECT_EQ(r.native->Count("stop"), 0u);
  EXPECT_EQ(r.native->Count("start"), 1u);
}

TEST(ShareSession, QualityChangeRestartsTheCapture) {
  SessionRig r;
  ASSERT_TRUE(r.side->StartShare("display:1", "S", 1080, 30, false).ok());
  r.journal.Clear();
  ASSERT_TRUE(r.side->SetShareQuality(720, 60).ok());
  EXPECT_EQ(r.native->Count("stop"), 1u);
  EXPECT_EQ(r.native->Calls()[r.native->Calls().size() - 1], "start 1 720 60 4976640 0");
  EXPECT_EQ(r.State().height, 720);
  EXPECT_EQ(r.State().fps, 60);
  EXPECT_TRUE(r.Logged("share: now 720p@60 on x264 (software)"));
  EXPECT_EQ(r.journal.names(), (std::vector<std::string>{"sendState", "emitMe"}));
  // A negative height is the source's own.
  ASSERT_TRUE(r.side->SetShareQuality(-720, 60).ok());
  EXPECT_EQ(r.State().height, 0);
}

TEST(ShareSession, AFailingQualityFallsBackToTheOldOne) {
  SessionRig r;
  ASSERT_TRUE(r.side->StartShare("display:1", "S", 1080, 30, false).ok());
  r.native->failing_heights = {720};
  Status st = r.side->SetShareQuality(720, 30);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "the share could not change to that quality");
  EXPECT_TRUE(r.Logged("share: 720p@30 did not start: screen share: boom"));
  ShareState s = r.State();
  EXPECT_TRUE(s.sharing);
  EXPECT_EQ(s.height, 1080);
  EXPECT_EQ(s.fps, 30);
  EXPECT_EQ(r.journal.Count("emitError"), 0u);
}

TEST(ShareSession, BothQualitiesFailingEndsTheShare) {
  SessionRig r;
  ASSERT_TRUE(r.side->StartShare("display:1", "S", 1080, 30, false).ok());
  r.journal.Clear();
  r.native->fail_all = true;
  Status st = r.side->SetShareQuality(720, 30);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "screen share: boom");
  EXPECT_EQ(r.journal.Starting("emitError").at(0).value, (Json{{"message", "screen share stopped: screen share: boom"}}));
  EXPECT_FALSE(r.State().sharing);
  EXPECT_EQ(r.journal.Starting("audio.PlayChime").at(0).value, Args("unshare"));
  EXPECT_EQ(r.journal.Count("report share.ended"), 1u);
  Status again = r.side->SetShareQuality(720, 30);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "you are not sharing");
}

TEST(ShareSession, AStaleCaptureErrorAfterAQualityChangeIsIgnored) {
  SessionRig r;
  ASSERT_TRUE(r.side->StartShare("display:1", "S", 1080, 30, false).ok());
  ASSERT_TRUE(r.side->SetShareQuality(720, 30).ok());
  r.journal.Clear();
  r.side->onShareEnded(1, Error("the stream failed"));  // the replaced run's report
  EXPECT_TRUE(r.State().sharing);
  EXPECT_TRUE(r.journal.entries().empty());

  // The bridge reports for the running run: the share stops with the cue.
  r.bridge->orvyShareError("the stream failed", false);
  ASSERT_TRUE(r.journal.AwaitCount("emitMe", 1));
  r.services.JoinTasks();
  EXPECT_FALSE(r.State().sharing);
  EXPECT_EQ(r.journal.Starting("emitError").at(0).value, (Json{{"message", "screen share stopped: the stream failed"}}));
  EXPECT_EQ(r.journal.Starting("audio.PlayChime").at(0).value, Args("unshare"));
}

TEST(ShareSession, TheSharedWindowGoingAwayTellsThePage) {
  SessionRig r;
  ASSERT_TRUE(r.side->StartShare("window:7", "Editor", 0, 30, false).ok());
  r.journal.Clear();
  r.bridge->orvyShareError("closed", true);
  ASSERT_TRUE(r.journal.AwaitCount("emitMe", 1));
  r.services.JoinTasks();
  EXPECT_EQ(r.journal.Starting("emit share:source_closed").at(0).value, (Json{{"title", "Editor"}}));
  EXPECT_EQ(r.journal.Count("emitError"), 0u);
  EXPECT_TRUE(r.Logged("media: screen share ended: the shared window went away: closed"));
  EXPECT_FALSE(r.State().sharing);
}

TEST(ShareSession, StopShareEndsEverythingAndTellsTheSink) {
  SessionRig r;
  ASSERT_TRUE(r.side->StartShare("display:1", "S", 0, 30, false).ok());
  r.journal.Clear();
  r.native->picture = "jpeg";
  r.side->StopShare();  // within the first 3 s: no picture, only the end
  r.services.JoinTasks();
  EXPECT_FALSE(r.State().sharing);
  EXPECT_EQ(r.native->Count("picture"), 0u);
  {
    std::lock_guard lock(r.logs_mu);
    ASSERT_EQ(r.pictures.size(), 1u);
    EXPECT_FALSE(r.pictures[0].has_value());
  }
  EXPECT_TRUE(r.Logged("share: ended after 0s, 0 kbps on average, 0% of the time under 1 Mbps, 0 quality steps"));
  std::vector<std::string> names = r.journal.names();
  EXPECT_EQ(names, (std::vector<std::string>{"report share.ended", "audio.PlayChime", "sendState", "emitMe"}));
  std::lock_guard lock(r.services.mu());
  EXPECT_TRUE(r.services.fields().share_told.empty());
}

TEST(ShareSession, PicturesAfter3sThenEvery30sAndAFailureWaits) {
  SessionRig r;
  ASSERT_TRUE(r.Start("display:1", 0, 30).ok());
  r.Step(3s);  // no picture yet: the turn is skipped
  EXPECT_EQ(r.native->Count("picture 640"), 1u);
  r.native->picture = "jpeg";
  r.Step(29s + 900ms);
  EXPECT_EQ(r.native->Count("picture"), 1u);
  r.Step(100ms);
  EXPECT_EQ(r.native->Count("picture"), 2u);
  std::lock_guard lock(r.logs_mu);
  ASSERT_EQ(r.pictures.size(), 1u);
  EXPECT_EQ(*r.pictures[0], (std::vector<uint8_t>{'j', 'p', 'e', 'g'}));
}

TEST(ShareSession, PreviewOnWhenOnAsksNothing) {
  SessionRig r;
  // Once the share's loop and picture task wait on the clock: no timer comes late.
  ASSERT_TRUE(r.Start("display:1", 0, 30).ok());
  const size_t keys = r.native->Count("key 0");
  const size_t timers = r.services.clock.pending();
  r.side->SetSharePreview(true);
  EXPECT_EQ(r.native->Count("key 0"), keys);
  EXPECT_EQ(r.services.clock.pending(), timers);
  r.side->SetSharePreview(false);
  r.side->SetSharePreview(true);  // resumed: it waits for a key frame, which is asked at once
  EXPECT_EQ(r.native->Count("key 0"), keys + 1);
}

TEST(ShareSession, AFullPreviewQueueAsksForOneKeyFramePerGap) {
  testing::ManualClock clock;
  int forced = 0;
  KeyframeGate gate(clock, 3s, [&] { ++forced; });
  ShareViewer viewer([&] { return clock.now(); }, ViewerCallbacks{[](std::span<const uint8_t>, bool) {}, {}, {}, {}});
  rtc::BlockingQueue<std::vector<uint8_t>> queue(ShareSession::kPreviewQueue);
  for (size_t i = 0; i < ShareSession::kPreviewQueue; ++i) OfferPreview(queue, viewer, gate, {1});
  EXPECT_EQ(forced, 0);
  OfferPreview(queue, viewer, gate, {1});  // full, but the new preview waits for a key frame anyway
  EXPECT_EQ(forced, 0);
  viewer.feedLocal(FullHDKeyUnit());
  ASSERT_FALSE(viewer.keyState().waiting);
  OfferPreview(queue, viewer, gate, {1});
  EXPECT_EQ(forced, 1);
  EXPECT_TRUE(viewer.keyState().waiting);
  OfferPreview(queue, viewer, gate, {1});
  viewer.feedLocal(FullHDKeyUnit());
  OfferPreview(queue, viewer, gate, {1});
  EXPECT_EQ(forced, 1);
  clock.Advance(3s);
  EXPECT_EQ(forced, 2);
}

TEST(ShareSession, KeyFrameRequestsAndEstimatesPerLayer) {
  SessionRig r;
  {
    std::lock_guard lock(r.services.mu());
    r.services.fields().share_max = 3;
    r.services.fields().layer_wanted = std::vector<bool>{true, false, true};
  }
  r.services.ScriptEstimate(Est(20'000'000));
  ASSERT_TRUE(r.Start("display:1", 0, 60).ok());
  const std::vector<uint8_t> key = FullHDKeyUnit();
  // The top learns its picture; the loop plans 540p60 and 360p30 and starts 360p30 (540 is
  // not wanted).
  for (int i = 0; i < 20; ++i) {
    r.bridge->orvyShareFrame(0, key, true, true);
    r.Step(50ms);
  }
  EXPECT_TRUE(r.Logged("share: a layer of 960x540 at 60 fps below the top"));
  EXPECT_TRUE(r.Logged("share: a layer of 640x360 at 30 fps below the top"));
  EXPECT_EQ(r.native->Count("layer 2 360 30"), 1u);
  EXPECT_EQ(r.native->Count("layer 1"), 0u);
  {
    std::lock_guard lock(r.services.mu());
    EXPECT_EQ(r.services.fields().share_told, (std::vector<LayerSpec>{{1080, 60}, {540, 60}, {360, 30}}));
    EXPECT_EQ(r.services.fields().told_most, 3);
  }
  EXPECT_GE(r.journal.Count("stateSoon"), 1u);

  // A picture-loss request for layer 1 marks it wanted and asks its gate.
  r.side->layerKeyframe(1);
  EXPECT_EQ(r.native->Count("key 1"), 2u);  // the colour change at the start, and this one
  {
    std::lock_guard lock(r.services.mu());
    EXPECT_EQ(*r.services.fields().layer_wanted, (std::vector<bool>{true, true, true}));
  }
  r.Step(100ms);
  EXPECT_EQ(r.native->Count("layer 1 540 60"), 1u);

  // While a lower layer runs, only estimates for the lowest running one count.
  r.side->shareREMB(0, 300'000, r.services.now());
  r.side->shareREMB(0, 300'000, r.services.now());
  r.side->shareREMB(2, 300'000, r.services.now());
  r.side->shareREMB(2, 300'000, r.services.now());
  r.Step(500ms);
  EXPECT_EQ(r.native->Count("bitrate 2 300000"), 1u);
  for (const std::string& l : r.Logs()) EXPECT_EQ(l.find("(viewer;"), std::string::npos) << l;
}

TEST(ShareSession, LoopLogsItsBitrateAtMostOnceASecondAndActsOnADrop) {
  SessionRig r;
  r.services.ScriptEstimate(Est(4'000'000));
  ASSERT_TRUE(r.Start("display:1", 0, 30).ok());
  r.Step(2s);
  size_t lines = 0;
  for (const std::string& l : r.Logs()) lines += l.rfind("share: bitrate ", 0) == 0;
  EXPECT_EQ(lines, 1u);  // the bitrate stays: logged once
  EXPECT_TRUE(r.Logged("share: bitrate 4000 kbps (uplink; estimate 4000 kbps, acked 0 kbps, rtt 0s, loss 0.0%, ; "
                       "encoder 0 kbps at 0 fps, 0x0)"));
  // A drop below 85 % of the last acted estimate acts on the next 50 ms tick.
  r.services.ScriptEstimate(Est(3'000'000));
  r.Step(100ms);
  EXPECT_EQ(r.native->Count("bitrate 0 3000000"), 1u);
  r.services.ScriptEstimate(Est(3'000'000, 3'500'000));
  r.Step(300ms);
  EXPECT_TRUE(r.Logged("share: the uplink overflowed at 3500 kbps; the estimate stays under it"));
}

// A share whose first picture is inside the shell's sink, as an upload on its way.
struct PictureOnItsWay {
  SessionRig r;
  std::shared_ptr<testing::SlowPictureSink> sink = std::make_shared<testing::SlowPictureSink>();
  testing::LetGoAtEnd let_go{sink};

  // Starts the share and moves the clock on until its first picture is inside the sink.
  bool Begin() {
    r.side->SetSharePictureSink(testing::SlowPictureSink::Make(sink));
    r.native->picture = "jpeg";
    if (!r.Start("display:1", 0, 30).ok()) return false;
    r.services.clock.Advance(3s);
    return sink->AwaitCalls(1);
  }
  // Stops the share from another thread; false when the stop waits for the picture (which
  // is then let go, so that the stop ends).
  bool StopWithoutWaiting() {
    auto stopped = std::async(std::launch::async, [this] { r.side->StopShare(); });
    if (stopped.wait_for(10s) == std::future_status::ready) return true;
    sink->LetGo();
    return false;
  }
};

// The end of a share waits for no picture on its way to the shell (an upload may take the
// API client's whole 30 s), and still comes after it: the sink hears the picture, then the
// end, and nothing after it. The picture is held inside the sink until the stop has
// returned and every other task of the share has ended, so an end told beside the picture
// would be seen.
TEST(ShareSession, TheEndComesAfterThePictureOnItsWayAndWaitsForNoUpload) {
  PictureOnItsWay p;
  ASSERT_TRUE(p.Begin()) << "the picture task did not reach the sink";
  EXPECT_TRUE(p.StopWithoutWaiting()) << "the stop waited for the upload";
  EXPECT_TRUE(p.r.services.AwaitRunning(1)) << "a task besides the picture's is still running";
  p.sink->LetGo();
  p.r.services.JoinTasks();
  EXPECT_FALSE(p.r.State().sharing);
  EXPECT_EQ(p.sink->Calls(), (std::vector<std::string>{"picture jpeg", "picture jpeg sent", "end"}));
}

// A share started while the last one's picture is still on its way: its pictures begin 3 s
// after that share's end reached the sink, so the shell hears one share at a time.
TEST(ShareSession, TheNextSharesPicturesBeginAfterTheLastSharesEnd) {
  PictureOnItsWay p;
  ASSERT_TRUE(p.Begin()) << "the picture task did not reach the sink";
  ASSERT_TRUE(p.StopWithoutWaiting()) << "the stop waited for the upload";
  ASSERT_TRUE(p.r.side->StartShare("display:1", "S", 0, 30, false).ok());
  p.r.services.clock.Advance(1s);
  const TimePoint ended = p.r.services.now();
  p.sink->LetGo();
  ASSERT_TRUE(p.r.services.clock.AwaitDeadline(ended + 3s)) << "the next share's first picture is not due 3 s on";
  p.r.services.clock.Advance(3s);
  ASSERT_TRUE(p.sink->AwaitCalls(5));
  EXPECT_EQ(p.sink->Calls(), (std::vector<std::string>{"picture jpeg", "picture jpeg sent", "end", "picture jpeg",
                                                       "picture jpeg sent"}));
}

// What a share's top track writes once bound: its media and parity packets.
class PacketCount : public rtc::RtpWriter {
 public:
  static constexpr uint8_t kMedia = 102, kParity = 118;
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    std::lock_guard lock(mu_);
    (header.payload_type == kParity ? parity_ : media_) += 1;
    return payload.size();
  }
  std::pair<int, int> Take() {
    std::lock_guard lock(mu_);
    return {std::exchange(media_, 0), std::exchange(parity_, 0)};
  }
  rtc::TrackBinding Binding(std::shared_ptr<rtc::RtpWriter> self) {
    rtc::NegotiatedCodec h264{"video/H264", {kMedia, "H264", 90000, 0, "packetization-mode=1", {}}, std::nullopt};
    rtc::TrackBinding b{"b1", 0x1234, h264, {h264}, {}, std::move(self)};
    b.codecs.push_back({"video/X-ORVY-FEC", {kParity, "x-orvy-fec", 90000, 0, "", {}}, std::nullopt});
    return b;
  }

 private:
  std::mutex mu_;
  int media_ = 0, parity_ = 0;
};

// At 600 kb/s a 1080p60 top cannot keep its rungs above the 540p layer; it may go on hold
// only while a lower layer goes out in its place: one the service allows and wants, and
// that makes frames. With one layer allowed, or only the top wanted, the top steps down to
// a rung that fits and keeps sending. Every row counts what the senders write: something
// goes out in every second of the share, and while the top holds, a lower layer sends.
TEST(ShareSession, TheTopHoldsOnlyWhileALowerLayerGoesOut) {
  struct Case {
    const char* name;
    int share_max;
    std::optional<std::vector<bool>> wanted;
    bool layer1_frames;  // layer 1, once started, makes frames
    bool hold;
  };
  const Case cases[] = {
      {"three layers, all wanted", 3, std::nullopt, true, true},
      {"two layers, all wanted", 2, std::nullopt, true, true},
      {"two layers, layer 1 makes no frame", 2, std::nullopt, false, false},
      {"one layer allowed", 1, std::nullopt, true, false},
      {"only the top wanted", 3, std::vector<bool>{true, false, false}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig r;
    r.services.crypt().SetPlain(true);
    {
      std::lock_guard lock(r.services.mu());
      r.services.fields().share_max = c.share_max;
      r.services.fields().layer_wanted = c.wanted;
    }
    r.services.ScriptEstimate(Est(600'000));
    ASSERT_TRUE(r.Start("display:1", 0, 60).ok());
    std::vector<std::shared_ptr<PacketCount>> counters;
    {
      std::lock_guard lock(r.services.mu());
      for (const auto& track : r.side->tracksLocked().video) {
        counters.push_back(std::make_shared<PacketCount>());
        ASSERT_TRUE(track->Bind(counters.back()->Binding(counters.back())).ok());
      }
    }
    // The capture encodes a lower layer from the loop's start of it to its stop.
    auto encodes = [&](int layer) {
      const std::string prefix = "layer " + std::to_string(layer) + " ";
      bool on = false;
      for (const std::string& call : r.native->Calls()) {
        if (call.compare(0, prefix.size(), prefix) == 0) on = call.compare(prefix.size(), 2, "0 ") != 0;
      }
      return on;
    };
    const std::vector<uint8_t> key = FullHDKeyUnit();
    std::vector<int> per_second;
    int second = 0, held_steps = 0, lower_while_held = 0;
    for (int i = 0; i < 500; ++i) {  // 25 s, at 60 pictures a second in each layer encoded
      const bool layer1 = c.layer1_frames && encodes(1), layer2 = encodes(2);
      for (int n = 0; n < 3; ++n) {
        r.bridge->orvyShareFrame(0, key, true, true);
        if (layer1) r.bridge->orvyShareFrame(1, key, true, true);
        if (layer2) r.bridge->orvyShareFrame(2, key, true, true);
      }
      // The top is given key frames all along: it writes nothing only while off.
      const int top = counters[0]->Take().first, lower = counters[1]->Take().first + counters[2]->Take().first;
      if (top == 0) {
        ++held_steps;
        lower_while_held += lower;
      }
      second += top + lower;
      if (i % 20 == 19) per_second.push_back(std::exchange(second, 0));
      // Step by step until the loop waits for its next tick (the key-frame gates' timers
      // come and go beside it).
      const TimePoint next = r.services.now() + 100ms;
      r.services.clock.Advance(50ms);
      ASSERT_TRUE(r.services.clock.AwaitDeadline(next));
    }
    EXPECT_EQ(held_steps > 0, c.hold) << held_steps << " steps on hold";
    // Three units of a running lower layer in each 50 ms step.
    EXPECT_GE(lower_while_held, 3 * held_steps) << "while the top held";
    for (size_t k = 0; k < per_second.size(); ++k) EXPECT_GT(per_second[k], 0) << "nothing went out in second " << k;
    std::vector<std::string> logs = r.Logs();
    auto logged = [&](const std::string& part) {
      return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    };
    EXPECT_EQ(logged("share: the top (720p60) goes on hold"), c.hold);
    // At the 60 pictures a second it is given, 360p60 needs 488 kb/s and 540p60 1099.
    EXPECT_EQ(logged("-> 360p60 at 600 kbps (bandwidth, uplink;"), !c.hold);
  }
}

// A key frame and ten delta units of a busy 640 × 360 picture. Made once.
const std::vector<EncodedUnit>& BusyUnits() {
  static const std::vector<EncodedUnit> units = [] {
    auto session = X264Session::Open({EncoderUse::share, 640, 360, 30, 2'000'000});
    std::vector<EncodedUnit> out;
    for (int i = 0; i < 11; ++i) {
      VideoPicture p = NewI420(640, 360);
      uint8_t* px = Writable(p);
      for (size_t k = 0; k < p.pixels->size(); ++k) px[k] = static_cast<uint8_t>((k * 2654435761u >> 13) + i * 7);
      p.at = TimePoint{} + std::chrono::milliseconds(50 * i);
      auto got = (*session)->Encode(p, i == 0);
      out.insert(out.end(), got->begin(), got->end());
    }
    return out;
  }();
  return units;
}

// The estimator stamps its snapshots and their loss and over-use times on its own clock,
// which shares no origin with the engine's: the loop still reads their ages right. Parity
// follows random loss once an over-use is a second old, and stops once the loss has died
// down.
TEST(ShareSession, TheLoopReadsLossOnTheEstimatorsClock) {
  struct Case {
    const char* name;
    std::function<bool(Duration since_start)> lossy;  // 5 % loss at that time, else none
    Duration windows_until;                           // the last loss window the estimator closes
    Duration overuse_at;                              // since the start; below 0: none
    Duration write_at;                                // when the delta units go out
    bool parity;
  };
  const Case cases[] = {
      {"an over-use, then random loss", [](Duration t) { return t >= 2s; }, 1h, 100ms, 3s, true},
      // A still screen sends too little for the estimator to close more loss windows.
      {"a burst of loss, then a quiet minute", [](Duration t) { return t >= 1s && t < 2s; }, 2500ms, -1s, 62s,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    ShareFrameFn sample;
    SessionRig r([&](const std::string&, int, int, int, ShareSoundFn, ShareFrameFn f) -> Result<std::shared_ptr<CaptureRun>> {
      std::lock_guard lock(mu);
      sample = std::move(f);
      return std::shared_ptr<CaptureRun>(std::make_shared<testing::RecordingCapture>());
    });
    r.services.crypt().SetPlain(true);
    const TimePoint start = r.services.now();
    const bwe::LocalTime origin = bwe::MonotonicNow();
    auto stamp = [origin, start](TimePoint t) { return origin + std::chrono::duration_cast<bwe::Duration>(t - start); };
    r.services.LiveEstimate([&c, start, stamp](TimePoint now) {
      bwe::Snapshot s;
      s.At = stamp(now);
      s.Target = 4'000'000;
      if (c.overuse_at >= 0s && now - start >= c.overuse_at) s.Overuse = stamp(start + c.overuse_at);
      if (now - start >= 500ms) {
        const TimePoint window = std::min(now, start + c.windows_until);
        s.Loss = c.lossy(window - start) ? 0.05 : 0;
        s.LossAt = stamp(window);
      }
      return s;
    });
    ASSERT_TRUE(r.Start("display:1", 0, 30).ok());
    auto counter = std::make_shared<PacketCount>();
    {
      std::lock_guard lock(r.services.mu());
      ASSERT_TRUE(r.side->tracksLocked().video.at(0)->Bind(counter->Binding(counter)).ok());
    }
    r.Step(c.write_at);
    std::lock_guard lock(mu);
    sample(0, MediaSample{BusyUnits()[0].bytes});
    counter->Take();
    for (size_t i = 1; i < BusyUnits().size(); ++i) {
      r.Step(50ms);
      sample(0, MediaSample{BusyUnits()[i].bytes});
    }
    r.Step(50ms);
    sample(0, MediaSample{BusyUnits()[1].bytes});  // flushes the last unit's group
    auto [media, parity] = counter->Take();
    EXPECT_GT(media, 10);
    EXPECT_EQ(parity > 0, c.parity) << parity << " parity packets for " << media;
  }
}

// A capture that tells whether the shared window is in front.
class FrontCapture : public testing::RecordingCapture {
 public:
  std::atomic<bool> front{true};
  std::optional<bool> inFront() override { return front.load(); }
  std::string program() override { return "Player"; }
};

TEST(ShareSession, AWindowThatWentQuietAsItLeftTheFrontIsToldOnce) {
  auto capture = std::make_shared<FrontCapture>();
  std::mutex mu;
  ShareSoundFn sound;
  SessionRig r([&](const std::string&, int, int, int, ShareSoundFn s, ShareFrameFn) -> Result<std::shared_ptr<CaptureRun>> {
    std::lock_guard lock(mu);
    sound = std::move(s);
    return std::shared_ptr<CaptureRun>(capture);
  });
  ASSERT_TRUE(r.Start("window:3", 0, 30, true).ok());
  r.Step(1s);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(sound);
    sound(std::vector<int16_t>(1920, 8000));  // loud, then nothing more
  }
  r.Step(1s);
  capture->front = false;  // left the front 1 s after the last sound
  r.Step(3500ms);
  EXPECT_EQ(r.journal.Count("emit share:quiet_behind"), 0u);
  // The watcher ends with its notice: each step waits for the tasks to wait again or for it.
  for (int i = 0; i < 20; ++i) {
    const size_t pending = r.services.clock.pending();
    r.services.clock.Advance(50ms);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (r.services.clock.pending() < pending && r.journal.Count("emit share:quiet_behind") == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(r.journal.Count("emit share:quiet_behind"), 1u);
  EXPECT_EQ(r.journal.Starting("emit share:quiet_behind")[0].value, (Json{{"title", "S"}, {"program", "Player"}}));
}

// Starts, quality changes, stops, capture errors and key-frame requests at once, with the
// clock moving; run under the thread sanitiser.
TEST(ShareSession, Storm) {
  SessionRig r;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      r.services.clock.Advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto worker = [&](int id) {
    for (int i = 0; i < 60; ++i) {
      switch ((i + id) % 6) {
        case 0: (void)r.side->StartShare("display:1", "S", 0, 30, i % 2 == 0); break;
        case 1: (void)r.side->SetShareQuality((i % 3) * 360, 30); break;
        case 2: r.side->layerKeyframe(i % 3); break;
        case 3: r.bridge->orvyShareFrame(0, FullHDKeyUnit(), true, true); r.bridge->orvyShareAudio(std::vector<int16_t>(1920, 7)); break;
        case 4: r.bridge->orvyShareError("boom", i % 4 == 0); break;
        case 5: r.side->stopShare(i % 2 == 0); r.side->shareREMB(0, 1'000'000, r.services.now()); break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();
  r.side->stopShare(false);
  done = true;
  ticker.join();
  r.services.JoinTasks();
  EXPECT_FALSE(r.State().sharing);
}

}  // namespace
}  // namespace orvy::media
