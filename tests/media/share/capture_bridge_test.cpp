/*
 * Tests CaptureBridge between a scripted native layer and the callbacks of a running share or
 * camera. A test sets the fake's answers, starts a run, then plays the native side itself by
 * calling the bridge's frame, audio and error entry points. What the bridge asked of the native
 * layer is read from the fake's call list, and share errors are collected through the engine's
 * callback. Most checks concern the life of a run: one share and one camera at a time, each with a
 * generation number, so that late units, errors and stops of an ended run cannot touch the next.
 * The window tests wait on the bridge's real-time watch; the others drive it directly.
 */
#include "media/share/capture_bridge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace orvy::media {
namespace {

using namespace std::chrono_literals;

// Answers as told; counts what it was asked.
class FakeNative : public NativeCapture {
 public:
  // Guards the call list only. The plain answers below are to be set before the call that reads
  // them.
  std::mutex mu;
  int permission = 1;
  // Negative makes the listing fail with error_text; otherwise the answer is the number of
  // sources.
  int list_rc = 0;
  std::vector<NativeSource> sources;
  std::string error_text;
  int start_rc = 0;
  bool audio_ok = true;
  // 1 is there, 0 is gone, -1 is a failed query. Atomic because a test changes it while the
  // bridge's watch is polling.
  std::atomic<int> window_exists{1};
  int32_t owner = 0;
  int cam_access = 1;
  int cam_present = 1;
  int cam_rc = 0;
  std::string picture;
  std::vector<std::string> calls;
  std::function<void()> during_stop;  // units the encoders flush while stopping

  void Rec(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  int orvyScreenPermission() override { return permission; }
  int orvyListSources(std::vector<NativeSource>* out, std::string* error) override {
    if (list_rc < 0) {
      *error = error_text;
      return list_rc;
    }
    *out = sources;
    return static_cast<int>(sources.size());
  }
  int orvyWindowExists(uint32_t, int32_t* owner_pid) override {
    int rc = window_exists.load();
    // The owner is filled in only for a window that exists; on 0 or -1 the caller's value stays
    // untouched.
    if (rc == 1 && owner_pid) *owner_pid = owner;
    return rc;
  }
  int orvyStartShare(uint32_t id, bool is_window, int32_t max_height, int32_t fps, int32_t bps,
                     bool audio, bool* ok, std::string* error, const CancelPtr&) override {
    // The fields are id, is_window, height, fps, bitrate and audio, with the booleans written as 0
    // or 1: display 69 at 720 lines with sound reads "start 69 0 720 30 2500000 1".
    Rec("start " + std::to_string(id) + " " + std::to_string(is_window) + " " +
        std::to_string(max_height) + " " + std::to_string(fps) + " " + std::to_string(bps) +
        " " + std::to_string(audio));
    *ok = audio_ok;
    if (start_rc != 0) *error = error_text;
    return start_rc;
  }
  void orvyStopShare() override {
    Rec("stop");
    // Runs after "stop" is recorded but before the native stop returns, which is the moment when
    // real encoders would flush. The list's lock is already released, so the hook may cause
    // further recorded calls.
    if (during_stop) during_stop();
  }
  void orvyShareSetBitrate(int32_t l, int32_t b) override {
    Rec("bitrate " + std::to_string(l) + " " + std::to_string(b));
  }
  void orvyShareSetQuality(int32_t h, int32_t f) override {
    Rec("quality " + std::to_string(h) + " " + std::to_string(f));
  }
  void orvyShareSetLayer(int32_t l, int32_t h, int32_t f, int32_t b) override {
    Rec("layer " + std::to_string(l) + " " + std::to_string(h) + " " + std::to_string(f) + " " +
        std::to_string(b));
  }
  void orvyShareForceKeyframe(int32_t l) override { Rec("key " + std::to_string(l)); }
  int orvyShareLayers() override { return 3; }
  int orvyShareLowLatency() override { return 1; }
  int orvySharePicture(int32_t, std::string* jpeg) override {
    if (picture.empty()) return 0;
    *jpeg = picture;
    return 1;
  }
  int orvyRequestCamAccess() override { return cam_access; }
  int orvyCameraPresent() override { return cam_present; }
  int orvyCameraStart(int32_t w, int32_t h, int32_t f, std::string* error) override {
    Rec("camera " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(f));
    if (cam_rc != 0) *error = error_text;
    return cam_rc;
  }
  void orvyCameraStop() override { Rec("camera stop"); }
  void orvyCameraForceKeyframe() override { Rec("camera key"); }
};

// Collects the errors the engine's callback would hand on.
struct Errors {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> got;
  // The returned function keeps a pointer to this object, so the object must stay in place for as
  // long as the bridge may report.
  ShareErrorFn Fn() {
    return [this](Error e) {
      std::lock_guard lock(mu);
      got.push_back(std::move(e));
      cv.notify_all();
    };
  }
  bool WaitOne(std::chrono::milliseconds most) {
    std::unique_lock lock(mu);
    // An error that arrived before the call counts too, since the list is checked first. False
    // means that the time ran out with the list still empty.
    return cv.wait_for(lock, most, [&] { return !got.empty(); });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The bridge is built from the native layer, so native has to be declared before it. As it stands
// the fake grants both permissions and every start succeeds.
struct Fixture {
  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
  Errors errors;
  Fixture() { bridge->setShareErrorCallback(errors.Fn()); }
};

TEST(ParseSourceID, Table) {
  struct Case {
    std::string in;
    bool ok;
    uint32_t id;
    bool window;
  };
  // Only digits may follow the colon: signs, spaces, letters, a second colon or nothing at all are
  // refused. 4294967295 is the largest 32-bit id, and one more is an error instead of wrapping to
  // 0. The id and window columns are ignored for refused input.
  const Case cases[] = {
      {"display:1", true, 1, false},
      {"window:4194311", true, 4194311, true},
      {"screen:7", true, 7, false},  // any word but "window" names a display
      {":7", true, 7, false},
      {"window:4294967295", true, 4294967295u, true},
      {"window:4294967296", false, 0, false},
      {"window:12ab", false, 0, false},
      {"window:", false, 0, false},
      {"window:-1", false, 0, false},
      {"window:+1", false, 0, false},
      {"window: 1", false, 0, false},
      {"display7", false, 0, false},
      {"window:1:2", false, 0, false},
  };
  for (const Case& c : cases) {
    Result<SourceID> r = parseSourceID(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->id, c.id) << c.in;
      EXPECT_EQ(r->is_window, c.window) << c.in;
    } else {
      EXPECT_EQ(r.error().text(), "bad share source \"" + c.in + "\"");
    }
  }
  // A quote inside the input is escaped in the message, so the quoted part stays readable as one
  // string.
  EXPECT_EQ(parseSourceID("w\"x").error().text(), "bad share source \"w\\\"x\"");
}

TEST(ListShareSources, RecordsBecomeSourcesInOrder) {
  Fixture f;
  f.native->sources = {
      {69, false, 1920, 1080, "Display 1", "", "", ""},
      {4194311, true, 800, 600, "~ : bash", "XTerm", "/usr/bin/xterm", std::string("\xff\xd8\xff", 3)},
  };
  auto r = f.bridge->listShareSources();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  // The display has no app and no thumbnail, and both keys are left out of the JSON instead of
  // being written empty.
  EXPECT_EQ(ToJson((*r)[0]).dump(),
            R"({"id":"display:69","kind":"display","title":"Display 1","width":1920,"height":1080})");
  // The thumbnail travels as base64: the bytes FF D8 FF become "/9j/".
  EXPECT_EQ(ToJson((*r)[1]).dump(),
            R"({"id":"window:4194311","kind":"window","title":"~ : bash","app":"XTerm",)"
            R"("width":800,"height":600,"thumb":"/9j/"})");
  // The executable path is kept on the source but does not appear in the JSON above.
  EXPECT_EQ((*r)[1].exe, "/usr/bin/xterm");
}

TEST(ListShareSources, Errors) {
  Fixture f;
  f.native->permission = 0;
  // A missing permission is reported as a bare word with its own kind, without the "screen
  // capture: " prefix that a native failure gets below.
  EXPECT_EQ(f.bridge->listShareSources().error().text(), "screen_permission");
  EXPECT_TRUE(f.bridge->listShareSources().error().is(ErrorKind::screen_permission));
  f.native->permission = 1;
  f.native->list_rc = -1;
  f.native->error_text = "screen enumeration timed out";
  EXPECT_EQ(f.bridge->listShareSources().error().text(),
            "screen capture: screen enumeration timed out");
}

TEST(StartScreenShare, PassesArgumentsAndFrames) {
  Fixture f;
  std::vector<std::pair<int, MediaSample>> got;
  std::vector<size_t> sound;
  auto r = f.bridge->startScreenShare(
      "display:69", 720, 30, 2500000, [&](std::span<const int16_t> s) { sound.push_back(s.size()); },
      [&](int layer, MediaSample s) { got.emplace_back(layer, std::move(s)); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The last 1 comes from passing a sound callback; the starts below that pass nullptr record 0
  // there.
  EXPECT_EQ(f.native->calls.at(0), "start 69 0 720 30 2500000 1");
  const uint8_t unit[] = {0, 0, 0, 1, 0x65};
  f.bridge->orvyShareFrame(2, unit, true, true);
  f.bridge->orvyShareFrame(0, unit, false, false);
  const int16_t pcm[4] = {};
  f.bridge->orvyShareAudio(pcm);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 2);
  EXPECT_EQ(got[0].second.data, std::vector<uint8_t>(unit, unit + 5));
  // The first unit came with both flags true and carries no metadata; the second came with both
  // false and is marked as a repeat.
  EXPECT_EQ(got[0].second.metadata, nullptr);
  EXPECT_EQ(got[1].second.metadata, RepeatMarker());
  EXPECT_EQ(got[1].second.duration, Duration{});
  // The size counts samples, not bytes: four 16-bit values arrive as 4.
  EXPECT_EQ(sound, std::vector<size_t>{4});

  auto& share = **r;
  EXPECT_EQ(share.encoderName(), "x264 (software, low-latency)");
  EXPECT_EQ(share.layers(), 3);
  share.setBitrate(1, 500000);
  share.setLayer(2, 360, 15, 200000);
  share.setQuality(1080, 60);
  share.forceKeyframe(0);
  // The fake's picture is still empty, so it answers 0 and the bridge turns that into an error.
  // Once a picture is set, the same call hands out its bytes.
  EXPECT_EQ(share.picture(320).error().text(), "the share has no picture yet");
  f.native->picture = "jpeg";
  EXPECT_EQ(*share.picture(320), "jpeg");

  // Units the encoders flush during the stop still arrive; nothing after it.
  f.native->during_stop = [&] { f.bridge->orvyShareFrame(0, unit, false, true); };
  share.stop();
  // Two units before the stop and one flushed during it. The frame callback therefore has to stay
  // connected until the native stop has returned.
  EXPECT_EQ(got.size(), 3u);
  // Now the run is over: the same kind of unit is dropped, and so is the late error, which must
  // not reach the page as a failure of a share the user ended.
  f.bridge->orvyShareFrame(0, unit, false, true);
  f.bridge->orvyShareError("late", false);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(f.errors.Count(), 0u);
  EXPECT_FALSE(f.bridge->shareActive());
  // Picture, layer and encoder queries are missing from the list because the fake records only
  // calls that change something.
  std::vector<std::string> want = {"start 69 0 720 30 2500000 1", "bitrate 1 500000",
                                   "layer 2 360 15 200000", "quality 1080 60", "key 0", "stop"};
  EXPECT_EQ(f.native->calls, want);
}

TEST(StartScreenShare, RefusalsAndFailedStarts) {
  Fixture f;
  auto frames = [](int, MediaSample) {};
  f.native->permission = 0;
  EXPECT_EQ(f.bridge->startScreenShare("display:1", 0, 30, 1, nullptr, frames).error().text(),
            "screen_permission");
  f.native->permission = 1;
  EXPECT_EQ(f.bridge->startScreenShare("display", 0, 30, 1, nullptr, frames).error().text(),
            "bad share source \"display\"");
  // Neither refusal may leave the share slot taken, or the starts that follow would fail as
  // already running.
  EXPECT_FALSE(f.bridge->shareActive());

  f.native->start_rc = -2;
  f.native->error_text = "could not create the video encoder";
  // A native failure gets the "screen share: " prefix and frees the slot again.
  EXPECT_EQ(f.bridge->startScreenShare("display:1", 0, 30, 1, nullptr, frames).error().text(),
            "screen share: could not create the video encoder");
  EXPECT_FALSE(f.bridge->shareActive());

  // The user's cancel in the desktop's picker is the page's own word, with its kind.
  f.native->start_rc = NativeCapture::kStartCanceled;
  f.native->error_text = "canceled";
  auto canceled = f.bridge->startScreenShare("display:1", 0, 30, 1, nullptr, frames);
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().text(), "canceled");
  EXPECT_TRUE(canceled.error().is(ErrorKind::canceled));
  EXPECT_FALSE(f.bridge->shareActive());

  // A cancel that comes as the capture starts: the capture is stopped, not handed out.
  f.native->start_rc = 0;
  // Cancelled before the start, but the fake ignores the signal and reports success. The bridge
  // has to look at the signal itself once the native start returns.
  CancelPtr late = CancelSignal::Make();
  late->Cancel();
  f.native->calls.clear();
  auto unwanted = f.bridge->startScreenShare("display:1", 0, 30, 1, nullptr, frames, late);
  ASSERT_FALSE(unwanted.ok());
  EXPECT_EQ(unwanted.error().text(), "canceled");
  // The capture did start, so it must be stopped as well; refusing the result alone would leave it
  // running with nobody holding it.
  EXPECT_EQ(f.native->calls, (std::vector<std::string>{"start 1 0 0 30 1 0", "stop"}));
  EXPECT_FALSE(f.bridge->shareActive());

  auto first = f.bridge->startScreenShare("display:1", 0, 30, 1, nullptr, frames);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(f.bridge->startScreenShare("display:1", 0, 30, 1, nullptr, frames).error().text(),
            "a screen share is already running");
  // The last call is still a start and not a stop, so the refused second attempt left the running
  // capture alone.
  EXPECT_EQ(f.native->calls.back(), "start 1 0 0 30 1 0");
  (*first)->stop();
}

TEST(ShareError, EndsOnlyTheCurrentRun) {
  Fixture f;
  int frames = 0;
  auto count = [&](int, MediaSample) { ++frames; };
  auto one = f.bridge->startScreenShare("display:1", 0, 30, 1, nullptr, count);
  ASSERT_TRUE(one.ok());
  f.bridge->orvyShareError("the stream stopped", false);
  ASSERT_EQ(f.errors.Count(), 1u);
  EXPECT_EQ(f.errors.got[0].text(), "the stream stopped");
  EXPECT_FALSE(f.errors.got[0].is(ErrorKind::gone));
  // The error alone ends the run, before anyone calls stop, and units that arrive afterwards are
  // dropped.
  EXPECT_FALSE(f.bridge->shareActive());
  const uint8_t unit[] = {0, 0, 0, 1, 0x41};
  f.bridge->orvyShareFrame(0, unit, false, true);
  EXPECT_EQ(frames, 0);

  // A second run; a report of the first one (its generation) changes nothing.
  auto two = f.bridge->startScreenShare("display:1", 0, 30, 1, nullptr, count);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)->generation(), (*one)->generation() + 1);
  // This names the first run's generation while the second is on, so neither the running share nor
  // the error count may change.
  f.bridge->endShare((*one)->generation(), Error("old"));
  EXPECT_TRUE(f.bridge->shareActive());
  EXPECT_EQ(f.errors.Count(), 1u);

  f.bridge->orvyShareError("BadWindow", true);
  ASSERT_EQ(f.errors.Count(), 2u);
  // The true flag says the window itself is gone: the text gets its prefix and the error the kind
  // gone. The earlier error with false had neither.
  EXPECT_EQ(f.errors.got[1].text(), "the shared window went away: BadWindow");
  EXPECT_TRUE(f.errors.got[1].is(ErrorKind::gone));
  (*two)->stop();
  // Stopping a run that has already failed reports nothing more.
  EXPECT_EQ(f.errors.Count(), 2u);
}

TEST(StartCamera, SlotsAndErrors) {
  Fixture f;
  std::vector<MediaSample> got;
  f.native->cam_access = 0;
  EXPECT_EQ(f.bridge->startCamera([&](MediaSample s) { got.push_back(std::move(s)); }).error().text(),
            "camera access is off — enable Orvy under System Settings → Privacy & Security → Camera");
  f.native->cam_access = 1;
  f.native->cam_rc = -3;
  f.native->error_text = "camera is busy";
  EXPECT_EQ(f.bridge->startCamera([&](MediaSample s) { got.push_back(std::move(s)); }).error().text(),
            "camera: camera is busy");
  // Both failed attempts must have left the camera slot free, or this start would answer that the
  // camera is already on.
  f.native->cam_rc = 0;
  auto cam = f.bridge->startCamera([&](MediaSample s) { got.push_back(std::move(s)); });
  ASSERT_TRUE(cam.ok());
  EXPECT_EQ(f.bridge->startCamera([](MediaSample) {}).error().text(), "the camera is already on");
  const uint8_t unit[] = {0, 0, 0, 1, 0x65};
  f.bridge->orvyCameraFrame(unit, true);
  ASSERT_EQ(got.size(), 1u);
  // One frame at 24 per second: 1 000 000 000 / 24 ns, rounded down.
  EXPECT_EQ(got[0].duration, std::chrono::nanoseconds(41'666'666));
  EXPECT_EQ(got[0].metadata, nullptr);
  (*cam)->forceKeyframe();
  (*cam)->stop();
  // Same rule as for the share: a unit after the stop goes nowhere.
  f.bridge->orvyCameraFrame(unit, true);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(f.native->calls.back(), "camera stop");
  EXPECT_TRUE(f.bridge->startCamera([](MediaSample) {}).ok());
}

TEST(StartCamera, AFailureAfterTheStartIsReportedForItsRun) {
  Fixture f;
  std::vector<std::pair<uint64_t, std::string>> ended;
  // The callback gets the run's generation along with the error, so a listener can tell a failure
  // of its current camera from one of an earlier run.
  f.bridge->setCameraEndCallback([&](uint64_t run, Error e) { ended.emplace_back(run, e.text()); });
  std::vector<MediaSample> got;
  auto one = f.bridge->startCamera([&](MediaSample s) { got.push_back(std::move(s)); });
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE((*one)->failure());
  f.bridge->orvyCameraError("No such device");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], std::make_pair((*one)->generation(), std::string("No such device")));
  // The failure is also kept on the camera object, for a holder that asks after the callback has
  // already fired.
  EXPECT_EQ((*one)->failure()->text(), "No such device");
  const uint8_t unit[] = {0, 0, 0, 1, 0x65};
  f.bridge->orvyCameraFrame(unit, true);
  // A failed run delivers no more pictures, even though it has not been stopped yet.
  EXPECT_TRUE(got.empty());
  f.bridge->orvyCameraError("again");  // reported once per run
  EXPECT_EQ(ended.size(), 1u);
  // Until its stop has given the device back, the failed run holds the camera.
  EXPECT_EQ(f.bridge->startCamera([](MediaSample) {}).error().text(), "the camera is already on");

  // Once a new run is on, the old run's stop leaves it alone.
  (*one)->stop();
  EXPECT_EQ(f.native->calls.back(), "camera stop");
  auto two = f.bridge->startCamera([&](MediaSample s) { got.push_back(std::move(s)); });
  ASSERT_TRUE(two.ok());
  EXPECT_NE((*two)->generation(), (*one)->generation());
  (*one)->stop();
  // The last call is still the second run's start, so the repeated stop of the first run never
  // reached the native layer, where it would have switched off the new camera.
  EXPECT_EQ(f.native->calls.back(), "camera 1280x720@24");
  f.bridge->orvyCameraFrame(unit, true);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_FALSE((*two)->failure());
  EXPECT_TRUE(f.bridge->cameraPresent());
  f.native->cam_present = 0;
  EXPECT_FALSE(f.bridge->cameraPresent());
}

// The watch polls every 500 ms of real time: these wait for it with room to spare.
TEST(WatchWindow, ClosedWindowEndsTheShare) {
  Fixture f;
  auto share = f.bridge->startScreenShare("window:5", 0, 30, 1, nullptr, [](int, MediaSample) {});
  ASSERT_TRUE(share.ok());
  // Changed while the share runs; the watch sees it at its next poll, about 500 ms later at most.
  // The 10 s below is only a ceiling for slow machines.
  f.native->window_exists = 0;
  ASSERT_TRUE(f.errors.WaitOne(10s));
  EXPECT_EQ(f.errors.got[0].text(), "the shared window went away");
  EXPECT_TRUE(f.errors.got[0].is(ErrorKind::gone));
  EXPECT_FALSE(f.bridge->shareActive());
}

TEST(WatchWindow, ExitedOwnerEndsTheShareWhileTheWindowAnswers) {
  Fixture f;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child at once, without running exit handlers or flushing output buffers
  // copied from the test process.
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // reaped: kill(pid, 0) gives ESRCH
  // The pid now belongs to no process, while window_exists stays 1, so only the check on the owner
  // can end this share.
  f.native->owner = child;
  auto share = f.bridge->startScreenShare("window:5", 0, 30, 1, nullptr, [](int, MediaSample) {});
  ASSERT_TRUE(share.ok());
  ASSERT_TRUE(f.errors.WaitOne(10s));
  EXPECT_TRUE(f.errors.got[0].is(ErrorKind::gone));
}

TEST(WatchWindow, LiveOwnerAndFailedQueriesKeepTheShare) {
  Fixture f;
  f.native->owner = getpid();
  f.native->window_exists = -1;  // the query fails: not a reason to end
  auto share = f.bridge->startScreenShare("window:5", 0, 30, 1, nullptr, [](int, MediaSample) {});
  ASSERT_TRUE(share.ok());
  // Long enough for two polls, at about 500 and 1000 ms, so a single failed query isn't the only
  // one tried.
  EXPECT_FALSE(f.errors.WaitOne(1300ms));
  EXPECT_TRUE(f.bridge->shareActive());
  (*share)->stop();
  // Now the window counts as gone, which a watch still running would report within the 700 ms
  // below.
  f.native->window_exists = 0;
  EXPECT_FALSE(f.errors.WaitOne(700ms));  // the stop ended the watch
}

}  // namespace
}  // namespace orvy::media
