/*
 * Drives ShareCapture from start to stop with a fake screen, a fake clock and encoders that log
 * what they are given. A picture enters through screen.Show, is fitted to the running layers, and
 * shows up both in the encoders' log and, as encoded bytes, in the units the sink collects. The
 * repeat timer is off, so time moves by clock.Advance and repeats come from the tests' own Tick
 * calls. The checks also count on Tick returning after the pictures shown before it have been
 * encoded, which is why they read the log straight after it. The last test leaves the share out
 * and checks the colour conversion and the JPEG by themselves.
 */
#include "media/share/share_capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "media/fake_clock.h"
#include "media/share_fakes.h"
#include "media/share/share_pictures.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeEncoders;
using testing::FakeScreen;

// One encoded unit as the sink received it; fresh is false when the unit repeats an earlier
// picture.
struct Unit {
  int layer;
  std::vector<uint8_t> bytes;
  bool key, fresh;
};

// A share on a fake screen with logging encoders, ticked by hand on a fake clock.
struct Rig {
  // The default size is 16:9, so the fitted sizes in the tests come out even, such as 640x360 or
  // 1280x720.
  explicit Rig(int32_t w = 1920, int32_t h = 1080) : screen(w, h) {}

  // The clock, the screen, the encoders and the collected results stand before share, because
  // members are destroyed in reverse order and the share's callbacks point into this object.
  FakeClock clock;
  FakeScreen screen;
  FakeEncoders encoders;
  std::mutex mu;
  std::vector<Unit> units;
  std::vector<std::pair<std::string, bool>> errors;
  std::vector<int16_t> heard;
  std::unique_ptr<ShareCapture> share;
  // Make copies this into the options, and Start calls Make when there is no share yet, so a value
  // set after the first Start has no effect.
  ShareSoundOpener sound;  // set before Make

  // Builds the share and connects a sink that stores what arrives. The callbacks and the reading
  // helpers take mu, so a test can read while units are still being delivered.
  ShareCapture& Make() {
    ShareCapture::Options options;
    options.clock = clock.fn();
    options.encoders = encoders.Factory();
    options.repeat_timer = false;
    options.sound = sound;
    share = std::make_unique<ShareCapture>(screen.Opener(), options);
    ShareSink sink;
    sink.frame = [this](int layer, std::span<const uint8_t> b, bool key, bool fresh) {
      std::lock_guard lock(mu);
      // The span does not own its bytes, so they are copied here before the callback returns.
      units.push_back({layer, {b.begin(), b.end()}, key, fresh});
    };
    sink.error = [this](std::string text, bool gone) {
      std::lock_guard lock(mu);
      errors.emplace_back(std::move(text), gone);
    };
    sink.audio = [this](std::span<const int16_t> stereo) {
      std::lock_guard lock(mu);
      heard.insert(heard.end(), stereo.begin(), stereo.end());
    };
    share->Connect(sink);
    return *share;
  }
  // Starts a share and returns the status of orvyStartShare: 0 for success, negative for a failure
  // whose text goes to error. The share is made on the first call, so a test can set the screen's
  // faults, the encoders' refusals and the sound opener beforehand. Without audio_ok the answer
  // about sound goes to a local and is dropped.
  int Start(int32_t max_height = 0, int32_t fps = 30, uint32_t id = 7, bool is_window = false,
            std::string* error = nullptr, bool audio = false, bool* audio_ok = nullptr) {
    if (!share) Make();
    bool ok = true;
    std::string text;
    int rc = share->orvyStartShare(id, is_window, max_height, fps, 2'000'000, audio, audio_ok ? audio_ok : &ok, &text);
    if (error) *error = text;
    return rc;
  }
  // Ticks every repeat interval for `span`.
  void TickFor(Duration span) {
    // Needs a running share: after a failed start the interval is zero and the loop below would
    // not end. The interval is read once, so a change of quality during the loop would not be
    // followed. A rest shorter than one interval is left out: 500 ms at 33,333,333 ns gives 15
    // ticks.
    Duration every = share->repeat_interval();
    for (Duration d{}; d + every <= span; d += every) {
      clock.Advance(every);
      share->Tick();
    }
  }
  std::vector<Unit> Units() {
    std::lock_guard lock(mu);
    return units;
  }
  std::vector<std::pair<std::string, bool>> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
};

// Counts the repeats later than after and no later than until. With the end included and the start
// left out, two spans that meet at t0 + 1s do not count the same repeat twice.
int Repeats(const std::vector<testing::Encoded>& log, TimePoint after, TimePoint until) {
  int n = 0;
  for (const auto& e : log) n += !e.fresh && e.at > after && e.at <= until;
  return n;
}

// Each row breaks one stage of the start: -1 when the source cannot be opened or is under 16
// pixels on a side, -2 when the top layer has no encoder, -4 when the grab does not begin. The
// text must match too, since a lost window and a lost display read differently.
TEST(ShareCapture, StartAnswersWithTheSourcesStatus) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    bool is_window;
    int rc;
    std::string text;
  };
  const Case cases[] = {
      {"a display", [](Rig&) {}, false, 0, ""},
      {"the opener's text", [](Rig& r) { r.screen.open_error = "display not found"; }, false, -1, "display not found"},
      {"a window below 16 high is gone", [](Rig& r) { r.screen.height = 15; }, true, -1, "that window is gone"},
      {"a display below 16 wide is not found", [](Rig& r) { r.screen.width = 15; }, false, -1, "display not found"},
      {"no top encoder",
       [](Rig& r) { r.encoders.refuse = [](int, int, int) { return true; }; }, false, -2,
       "could not create the video encoder"},
      {"the grab does not start", [](Rig& r) { r.screen.start_error = "no shared memory"; }, false, -4,
       "no shared memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    std::string text;
    EXPECT_EQ(rig.Start(0, 30, 9, c.is_window, &text), c.rc);
    EXPECT_EQ(text, c.text);
    // This holds for the row that succeeds as well: its source is a display, and window_id stays 0
    // unless a window is shared.
    EXPECT_EQ(rig.share->window_id(), 0u);
    if (c.rc == 0) {
      EXPECT_EQ(rig.share->orvyShareLayers(), 3);
      EXPECT_EQ(rig.share->orvyShareLowLatency(), 1);
    }
    if (c.rc == -4) {
      EXPECT_EQ(rig.share->repeat_interval(), Duration{}) << "a failed start stops itself";
    }
  }
}

TEST(ShareCapture, StartFitsTheTopLayerAndArmsTheRepeatTimer) {
  struct Case {
    int32_t fps;
    std::chrono::nanoseconds every;
    int want_w, want_h;
  };
  // The repeat interval follows the frame rate but goes no faster than 30 a second: 60 and 120
  // both give 1 s / 30 = 33,333,333 ns, while 15 gives 1 s / 15. A rate of 0 counts as 1, hence
  // one second. At 120 the 4K source is shrunk for the top layer, at 60 it is not.
  const Case cases[] = {{60, 33'333'333ns, 3840, 2160}, {120, 33'333'333ns, 2776, 1560}, {15, 66'666'666ns, 3840, 2160},
                        {0, 1s, 3840, 2160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    Rig rig(3840, 2160);
    ASSERT_EQ(rig.Start(0, c.fps, 4, true), 0);
    EXPECT_EQ(rig.share->repeat_interval(), c.every);
    EXPECT_EQ(rig.share->window_id(), 4u);
    EXPECT_EQ(rig.screen.opened, std::make_pair(4u, true));
    EXPECT_EQ(rig.screen.fps(), std::max(c.fps, 1));
    ASSERT_EQ(rig.encoders.made().size(), 1u);
    EXPECT_EQ(rig.encoders.made()[0].width, c.want_w);
    EXPECT_EQ(rig.encoders.made()[0].height, c.want_h);
    if (c.want_w != 3840) {
      // The grab comes at the source's size and shrinks into the top layer's.
      rig.screen.Show(rig.clock.now());
      // The clock has not moved since the picture, so this tick adds no repeat and the log holds
      // exactly one entry.
      rig.share->Tick();
      ASSERT_EQ(rig.encoders.of(0).size(), 1u);
      EXPECT_EQ(rig.encoders.of(0)[0].width, c.want_w);
      EXPECT_EQ(rig.encoders.made().size(), 1u) << "no rebuild for the fitted size";
    }
    rig.share->orvyStopShare();
    EXPECT_EQ(rig.share->window_id(), 0u);
  }
}

// A still screen: every tick for the first second after the last fresh picture, then once
// a second; the lower layer the same at its own rate.
TEST(ShareCapture, StillScreenRepeatsAtTheFrameRateForASecondThenOncePerSecond) {
  Rig rig;
  ASSERT_EQ(rig.Start(0, 60), 0);
  // At 30 frames a second this layer's interval equals the tick's, so one set of bounds fits both
  // logs.
  rig.share->orvyShareSetLayer(1, 360, 30, 300'000);
  TimePoint t0 = rig.clock.now();
  rig.screen.Show(t0);
  rig.TickFor(3s);
  auto top = rig.encoders.of(0), lower = rig.encoders.of(1);
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(top[0].fresh);
  for (const auto* log : {&top, &lower}) {
    // Thirty ticks of 33,333,333 ns end at 999,999,990 ns, just inside the first second, so 30
    // repeats are the most possible and 29 leaves room for one tick. The two seconds after that
    // bring one repeat each.
    int first = Repeats(*log, t0, t0 + 1s), later = Repeats(*log, t0 + 1s, t0 + 3s);
    EXPECT_GE(first, 29);
    EXPECT_LE(first, 30);
    EXPECT_EQ(later, 2);
  }
  // The units go out marked as repeats.
  auto units = rig.Units();
  EXPECT_TRUE(units.front().fresh);
  EXPECT_FALSE(units.back().fresh);
}

TEST(ShareCapture, KeyRequestBringsAKeyRepeatAtTheNextTick) {
  Rig rig;
  ASSERT_EQ(rig.Start(0, 30), 0);
  rig.share->orvyShareSetLayer(1, 540, 15, 500'000);
  rig.screen.Show(rig.clock.now());
  rig.TickFor(2500ms);  // the once-a-second stretch
  // Counted in the slow stretch, between two of the once-a-second repeats, so the next tick brings
  // nothing by itself. Whatever is added to layer 1 then comes from the key request, and the top
  // layer's count must stand still.
  size_t top_before = rig.encoders.of(0).size(), lower_before = rig.encoders.of(1).size();
  rig.share->orvyShareForceKeyframe(1);
  rig.share->orvyShareForceKeyframe(3);  // no such layer: nothing
  rig.share->orvyShareForceKeyframe(-1);
  rig.clock.Advance(rig.share->repeat_interval());
  rig.share->Tick();
  auto lower = rig.encoders.of(1);
  ASSERT_EQ(lower.size(), lower_before + 1);
  EXPECT_TRUE(lower.back().key);
  EXPECT_FALSE(lower.back().fresh);
  EXPECT_EQ(rig.encoders.of(0).size(), top_before);
  // Only once.
  rig.TickFor(500ms);
  // Starts one past the key repeat, so later repeats on this layer have to be plain ones.
  for (size_t i = lower_before + 1; i < rig.encoders.of(1).size(); ++i) EXPECT_FALSE(rig.encoders.of(1)[i].key);
}

TEST(ShareCapture, LowerLayersTakeAFreshPictureAt85PercentOfTheirInterval) {
  Rig rig(640, 360);
  ASSERT_EQ(rig.Start(0, 60), 0);
  rig.share->orvyShareSetLayer(1, 180, 10, 300'000);
  rig.share->orvyShareSetLayer(2, 90, 60, 100'000);
  TimePoint t0 = rig.clock.now();
  // The clock stands still while the pictures' own times run 16.667 ms apart, so the layers' rate
  // limit has to go by the time of the picture. Judged by the clock, all sixty would seem to come
  // at once.
  for (int i = 0; i < 60; ++i) rig.screen.Show(t0 + std::chrono::microseconds(i * 16'667));
  rig.share->Tick();
  EXPECT_EQ(rig.encoders.of(0).size(), 60u);
  EXPECT_EQ(rig.encoders.of(1).size(), 10u);  // every sixth: 100 ms × 0.85 falls after five
  // At 60 frames a second 85 percent of the interval is about 14.2 ms, less than the 16.667 ms
  // between pictures, so none is dropped. Without that margin, small timing jitter could cost a
  // layer pictures at its own rate.
  EXPECT_EQ(rig.encoders.of(2).size(), 60u);
}

TEST(ShareCapture, LowerLayerSizesFollowTheCapture) {
  Rig rig;
  ASSERT_EQ(rig.Start(0, 30), 0);
  rig.share->orvyShareSetLayer(1, 360, 30, 300'000);
  // Taller than the capture, so the layer gets the capture's own 1920x1080: lower layers are not
  // scaled up.
  rig.share->orvyShareSetLayer(2, 2000, 30, 300'000);
  rig.screen.Show(rig.clock.now());
  rig.share->Tick();
  ASSERT_EQ(rig.encoders.of(1).size(), 1u);
  EXPECT_EQ(rig.encoders.of(1)[0].width, 640);
  EXPECT_EQ(rig.encoders.of(1)[0].height, 360);
  ASSERT_EQ(rig.encoders.of(2).size(), 1u);
  EXPECT_EQ(rig.encoders.of(2)[0].width, 1920);
  EXPECT_EQ(rig.encoders.of(2)[0].height, 1080);
  // Off again: nothing more on layer 2.
  rig.share->orvyShareSetLayer(2, 0, 30, 300'000);
  // Far enough on that layer 1, at 30 frames a second, is due for a fresh picture again; its count
  // rising shows that the picture went round while layer 2 was off.
  rig.clock.Advance(100ms);
  rig.screen.Show(rig.clock.now());
  rig.share->Tick();
  EXPECT_EQ(rig.encoders.of(1).size(), 2u);
  EXPECT_EQ(rig.encoders.of(2).size(), 1u);
}

// The top layer is set by the start and the quality, so SetLayer takes 1 and 2, while SetBitrate
// takes 0 as well. Calls outside those ranges must leave no encoder, picture or bitrate behind.
TEST(ShareCapture, SetCallsCheckTheLayer) {
  Rig rig;
  ASSERT_EQ(rig.Start(0, 30), 0);
  rig.share->orvyShareSetLayer(0, 360, 30, 300'000);
  rig.share->orvyShareSetLayer(3, 360, 30, 300'000);
  rig.share->orvyShareSetBitrate(3, 123'000);
  rig.share->orvyShareSetBitrate(-1, 124'000);
  rig.share->orvyShareSetBitrate(0, 777'000);
  rig.screen.Show(rig.clock.now());
  rig.TickFor(1s);
  for (const auto& e : rig.encoders.log()) EXPECT_EQ(e.layer, 0);
  EXPECT_EQ(rig.encoders.made().size(), 1u);
  EXPECT_EQ(rig.encoders.bitrates(), (std::map<int, int64_t>{{0, 777'000}}));
}

TEST(ShareCapture, PicturesWithTheSameTimeReachTheEncoderAMicrosecondApart) {
  Rig rig;
  ASSERT_EQ(rig.Start(0, 30), 0);
  TimePoint t = rig.clock.now();
  rig.screen.Show(t);
  rig.screen.Show(t, 0x10);
  // A time that runs backwards is treated like an equal one: the last time handed on was t + 1us,
  // so this picture goes out at t + 2us. The encoder thus sees strictly rising times.
  rig.screen.Show(t - 1ms, 0x20);
  rig.share->Tick();
  auto top = rig.encoders.of(0);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].at, t);
  EXPECT_EQ(top[1].at, t + 1us);
  EXPECT_EQ(top[2].at, t + 2us);
}

TEST(ShareCapture, ALowerLayerThatCannotBeBuiltSaysSoAndWaitsForANewSize) {
  Rig rig;
  rig.encoders.refuse = [](int layer, int, int h) { return layer == 1 && h == 360; };
  ASSERT_EQ(rig.Start(0, 30), 0);
  rig.share->orvyShareSetLayer(1, 360, 30, 300'000);
  ::testing::internal::CaptureStderr();
  rig.screen.Show(rig.clock.now());
  // Enough time for layer 1 to be due again, so the second picture would bring a second message if
  // the refusal were not remembered.
  rig.clock.Advance(100ms);
  rig.screen.Show(rig.clock.now());
  rig.share->Tick();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "share: layer 1 at 640x360: the video encoder refused it; it sends nothing\n");
  EXPECT_TRUE(rig.encoders.of(1).empty());
  rig.share->orvyShareSetLayer(1, 360, 30, 400'000);  // a bitrate alone does not retry
  // A new height is what clears the refusal, so the next picture builds an encoder at 540 lines.
  rig.share->orvyShareSetLayer(1, 540, 30, 400'000);
  rig.clock.Advance(100ms);
  rig.screen.Show(rig.clock.now());
  rig.share->Tick();
  ASSERT_EQ(rig.encoders.of(1).size(), 1u);
  EXPECT_EQ(rig.encoders.of(1)[0].height, 540);
  // A lower layer that fails is no error of the share: it is told on stderr and the sink hears
  // nothing.
  EXPECT_TRUE(rig.Errors().empty());
}

// A window dragged to a size the top layer cannot take, below 16 pixels or one its encoder
// refuses, never ends the share: those pictures are skipped and the last one repeats, and
// the window's next good size brings the pictures back.
TEST(ShareCapture, APictureTheTopCannotTakeIsSkippedAndTheShareGoesOn) {
  struct Case {
    const char* name;
    int32_t w, h;  // the window's new size
    std::string said;
  };
  // The grown window is fitted into the 800 pixels of width the share began with: 600 × 800 / 1024
  // = 468.75, cut to 468, the height refused below. A picture under 16 pixels is passed over
  // without a message.
  const Case cases[] = {
      {"dragged below 16 pixels", 12, 10, ""},
      {"a size the encoder refuses", 1024, 600,
       "share: the top layer at 800x468: the video encoder refused it; the last picture stays\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(800, 600);
    rig.encoders.refuse = [](int layer, int w, int h) { return layer == 0 && (w < 16 || h < 16 || h == 468); };
    ASSERT_EQ(rig.Start(0, 30, 5, true), 0);
    rig.screen.Show(rig.clock.now());
    ::testing::internal::CaptureStderr();
    // Three pictures of the bad size, yet the message is expected once.
    for (int i = 1; i <= 3; ++i) rig.screen.Show(c.w, c.h, rig.clock.now() + i * 10ms);
    rig.TickFor(2s);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    EXPECT_TRUE(rig.Errors().empty());
    std::vector<testing::Encoded> top = rig.encoders.of(0);
    ASSERT_GT(top.size(), 10u);  // the first picture, then its repeats
    for (const testing::Encoded& e : top) {
      EXPECT_EQ(e.width, 800);
      // The loop goes by reference, so comparing addresses picks out the first entry: that one is
      // fresh and the rest are repeats of it at the old size.
      EXPECT_EQ(e.fresh, &e == &top.front());
    }
    rig.screen.Show(640, 480, rig.clock.now());  // grown back
    rig.share->Tick();                           // after the picture on the queue
    top = rig.encoders.of(0);
    EXPECT_EQ(top.back().width, 640);
    EXPECT_TRUE(top.back().fresh);
  }
}

TEST(ShareCapture, TheSourceEndingReachesTheSink) {
  Rig rig;
  ASSERT_EQ(rig.Start(0, 30, 3, true), 0);
  rig.screen.End("the window was destroyed", true);
  EXPECT_EQ(rig.Errors(), (std::vector<std::pair<std::string, bool>>{{"the window was destroyed", true}}));
}

// The sound capture a test plays: it hands over one frame at start and counts its stops.
struct FakeSound : ShareSoundCapture {
  explicit FakeSound(int* stops) : stops(stops) {}
  void Stop() override { ++*stops; }
  // Points at a counter in the test, because the share takes over the capture itself and the count
  // is read after the stop.
  int* stops;
};

TEST(ShareCapture, TheSoundComesOnlyWhenAskedForAndHad) {
  struct Case {
    const char* name;
    bool asked;
    bool can;
    bool ok;
  };
  for (const Case& c : {Case{"asked and had", true, true, true}, Case{"not asked", false, true, false},
                        Case{"asked, none to be had", true, false, false}}) {
    Rig rig;
    int opened = 0, stops = 0;
    uint32_t seen_id = 0;
    bool seen_window = false;
    rig.sound = [&](uint32_t id, bool is_window,
                    std::function<void(std::span<const int16_t>)> frames) -> std::unique_ptr<ShareSoundCapture> {
      ++opened;
      seen_id = id;
      seen_window = is_window;
      // Having no sound does not fail the start: it still returns 0 and reports the lack through
      // audio_ok.
      if (!c.can) return nullptr;
      const int16_t one[4] = {1, -1, 2, -2};
      // Called before the opener has returned, so the sink must already be able to take sound
      // while the share is still starting.
      frames(one);
      return std::make_unique<FakeSound>(&stops);
    };
    // Begins as the opposite of the expected answer, so the check fails if the start leaves it
    // unwritten.
    bool audio_ok = !c.ok;
    ASSERT_EQ(rig.Start(0, 30, 5, true, nullptr, c.asked, &audio_ok), 0) << c.name;
    EXPECT_EQ(audio_ok, c.ok) << c.name;
    EXPECT_EQ(opened, c.asked ? 1 : 0) << c.name;
    if (c.asked) {
      EXPECT_EQ(seen_id, 5u);
      EXPECT_TRUE(seen_window);
    }
    rig.share->orvyStopShare();
    EXPECT_EQ(stops, c.ok ? 1 : 0) << c.name;
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.heard, c.ok ? (std::vector<int16_t>{1, -1, 2, -2}) : std::vector<int16_t>{}) << c.name;
  }
}

// A still screen at a new quality moves to the new size at once: its last picture is
// fitted again and goes out fresh.
TEST(ShareCapture, SetQualityRefitsTheLastPictureAndRearmsTheTimer) {
  Rig rig;
  ASSERT_EQ(rig.Start(0, 30), 0);
  rig.screen.Show(rig.clock.now());
  rig.TickFor(1s);
  // A 1920x1080 picture held to 720 lines becomes 1280x720, and 10 frames a second makes the
  // interval 100 ms. No new picture is shown before the checks, so the fresh one must come from
  // the picture the share kept.
  rig.share->orvyShareSetQuality(720, 10);
  rig.share->Tick();
  EXPECT_EQ(rig.share->repeat_interval(), std::chrono::nanoseconds(100'000'000));
  EXPECT_EQ(rig.screen.fps(), 10);
  auto top = rig.encoders.of(0);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top.back().width, 1280);
  EXPECT_EQ(top.back().height, 720);
  EXPECT_TRUE(top.back().fresh);
  // Below 16: nothing changes.
  rig.share->orvyShareSetQuality(8, 10);
  rig.clock.Advance(100ms);
  rig.screen.Show(rig.clock.now());
  rig.share->Tick();
  EXPECT_EQ(rig.encoders.of(0).back().height, 720);
}

TEST(ShareCapture, StopDeliversTheFlushedUnitsAndNothingAfter) {
  Rig rig(640, 360);
  // The encoders hold a unit back, so the last one of a layer comes out when it is flushed.
  rig.encoders.hold_one = true;
  ASSERT_EQ(rig.Start(0, 30), 0);
  rig.share->orvyShareSetLayer(1, 180, 30, 300'000);
  // Pictures 40 ms apart are past 85 percent of the lower layer's 33.3 ms, so both layers take all
  // three. No Tick follows: the stop itself has to see the waiting pictures through the encoders
  // before it flushes them.
  for (int i = 0; i < 3; ++i) rig.screen.Show(rig.clock.now() + std::chrono::milliseconds(40 * i));
  rig.share->orvyStopShare();
  auto units = rig.Units();
  int top = 0, lower = 0;
  for (const Unit& u : units) (u.layer == 0 ? top : lower)++;
  EXPECT_EQ(top, 3);  // the last from the flush
  EXPECT_EQ(lower, 3);
  EXPECT_EQ(rig.screen.stops(), 1);
  // From here on a picture, a tick and a layer change all meet a stopped share and must add no
  // unit.
  rig.screen.Show(rig.clock.now() + 1s);
  rig.share->Tick();
  rig.share->orvyShareSetLayer(1, 180, 30, 300'000);
  EXPECT_EQ(rig.Units().size(), units.size());
  rig.share->orvyStopShare();  // again: nothing
  EXPECT_EQ(rig.screen.stops(), 1);
}

TEST(ShareCapture, PictureIsAJpegOfTheLastCaptureOnly) {
  Rig rig;
  rig.Make();
  // Filled beforehand to show that a call with nothing to give empties the string instead of
  // leaving the old picture in it.
  std::string jpeg = "old";
  EXPECT_EQ(rig.share->orvySharePicture(640, &jpeg), 0);  // no share
  EXPECT_TRUE(jpeg.empty());
  ASSERT_EQ(rig.Start(0, 30), 0);
  EXPECT_EQ(rig.share->orvySharePicture(640, &jpeg), 0);  // no picture yet
  rig.screen.Show(rig.clock.now());
  ASSERT_EQ(rig.share->orvySharePicture(640, &jpeg), 1);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub,
                                &cs),
            0);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  EXPECT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), w, 0, h,
                          TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  // A max width of 0 keeps the picture's own.
  ASSERT_EQ(rig.share->orvySharePicture(0, &jpeg), 1);
  // The process id keeps test runs going on at the same time from writing to one file.
  auto path = std::filesystem::temp_directory_path() / ("share_picture_" + std::to_string(getpid()) + ".jpg");
  std::ofstream(path, std::ios::binary) << jpeg;
  // A second opinion from an outside tool, left out where jpeginfo is not installed.
  if (std::system("command -v jpeginfo >/dev/null") == 0) {
    EXPECT_EQ(std::system(("jpeginfo -c " + path.string() + " >/dev/null").c_str()), 0);
  }
  std::filesystem::remove(path);
  rig.share->orvyStopShare();
  EXPECT_EQ(rig.share->orvySharePicture(640, &jpeg), 0);
}

// The preview's JPEG decodes to the colours on the screen: black as 0 and white as 255,
// not the 16 and 235 of the pictures' limited range.
TEST(SharePictures, TheJpegKeepsTheScreensColours) {
  struct Case {
    const char* name;
    uint8_t r, g, b;
  };
  const Case cases[] = {{"black", 0, 0, 0}, {"white", 255, 255, 255}, {"orange", 230, 120, 20}, {"grey", 128, 128, 128}};
  // One 32 × 32 square of each, so that no block of the JPEG mixes two.
  const int w = 32 * static_cast<int>(std::size(cases)), h = 32;
  std::vector<uint8_t> bgrx(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Case& c = cases[x / 32];
      uint8_t* p = &bgrx[(size_t(y) * w + x) * 4];
      // The bytes lie blue, green, red and then one unused, the order ToI420 is given here.
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0xFF;
    }
  }
  auto picture = ToI420(bgrx.data(), w, h, w * 4);
  ASSERT_TRUE(picture.ok());
  const std::string jpeg = JpegOfI420(*picture, 0, 95);
  ASSERT_FALSE(jpeg.empty());
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), w, 0, h,
                          TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Reads the middle of the square, away from its neighbours. White is i = 1: row 16, column 48
    // in a picture 128 wide, so byte (16 × 128 + 48) × 3 = 6288.
    const uint8_t* p = &rgb[(size_t(h / 2) * w + i * 32 + 16) * 3];
    // The two conversions' rounding, and the chroma's halved resolution, move a few steps.
    EXPECT_NEAR(p[0], c.r, 4);
    EXPECT_NEAR(p[1], c.g, 4);
    EXPECT_NEAR(p[2], c.b, 4);
  }
}

}  // namespace
}  // namespace orvy::media
