// The share's lower layers on a recording capture: plans, failures and their pauses, holds,
// the top's floor, what is told and the lowest layer's floor.
#include "media/share/layer_run.h"

#include <gtest/gtest.h>

#include "share_side_fakes.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using testing::RecordingCapture;

const TimePoint kRunT0 = TimePoint{} + 1h;

struct Planned {
  LayerSpec spec;
  int width;
  bool operator==(const Planned&) const = default;
};

TEST(LowerLayers, PlanTable) {
  struct Case {
    int most, w, h, fps;
    std::vector<Planned> low;
  };
  const Case cases[] = {
      {3, 1920, 1080, 60, {{{540, 60}, 960}, {{360, 30}, 640}}},
      {2, 1920, 1080, 60, {{{360, 30}, 640}}},
      {1, 1920, 1080, 60, {}},
      {3, 1280, 720, 60, {{{360, 30}, 640}}},
      {3, 1280, 720, 15, {{{360, 15}, 640}}},
      {3, 640, 360, 30, {}},
      {3, 720, 400, 60, {{{360, 30}, 648}}},
      {3, 2560, 1440, 30, {{{720, 30}, 1280}, {{360, 30}, 640}}},
  };
  for (const Case& c : cases) {
    LowerLayers layers(c.most, [](const std::string&) {});
    layers.plan(c.w, c.h, c.fps);
    std::vector<Planned> got;
    for (const auto& l : layers.low()) got.push_back({l.spec, l.width});
    EXPECT_EQ(got, c.low) << c.most << " layers over " << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_EQ(layers.tallest(), c.low.empty() ? 0 : c.low.front().spec.height);
  }
}

TEST(LowerLayers, WantedAt) {
  EXPECT_TRUE(wantedAt(std::nullopt, 2));
  EXPECT_FALSE(wantedAt(std::vector<bool>{}, 0));
  EXPECT_TRUE(wantedAt(std::vector<bool>{true, true}, 1));
  EXPECT_FALSE(wantedAt(std::vector<bool>{true, true}, 2));  // beyond a short list
  EXPECT_FALSE(wantedAt(std::vector<bool>{true, false, true}, 1));
}

struct Rig {
  std::shared_ptr<FrameCrypt> crypt = std::make_shared<FrameCrypt>();
  ShareSenders senders = testing::ThreeSenders(crypt);
  RecordingCapture capture;
  LayerFrames frames;
  std::vector<std::string> logs;
  LowerLayers layers{3, [this](const std::string& l) { logs.push_back(l); }};
  LowerLayers::Control Control(TimePoint now, int slots = 3) {
    layers.needs(senders, 20'000'000, now, 30);
    return layers.control(capture, senders, frames, std::nullopt, slots, false, now);
  }
};

TEST(LowerLayers, AFailingLayerPausesLongerEachTimeAndAFrameResets) {
  Rig r;
  r.layers.plan(1280, 720, 30);  // one lower layer: 360p30
  TimePoint now = kRunT0;
  std::vector<std::string> pauses;
  for (int i = 0; i < 1400 * 4; ++i, now += 250ms) r.Control(now);
  for (const std::string& l : r.logs) pauses.push_back(l.substr(l.find("again in ") + 9));
  ASSERT_GE(pauses.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 7),
            (std::vector<std::string>{"15s", "30s", "1m0s", "2m0s", "4m0s", "5m0s", "5m0s"}));
  EXPECT_EQ(r.logs[0], "share: layer 1 (360p30) made no frame for 3s; trying it again in 15s");

  // Started again: a frame after the start clears the pause.
  while (!r.layers.low()[0].running) r.Control(now += 250ms);
  r.frames.at[1] = std::chrono::duration_cast<std::chrono::nanoseconds>((now + 1s).time_since_epoch()).count();
  r.logs.clear();
  for (int i = 0; i < 40; ++i) r.Control(now += 250ms);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_NE(r.logs[0].find("again in 15s"), std::string::npos) << r.logs[0];
}

TEST(LowerLayers, StartsAndStopsOnTheCapture) {
  Rig r;
  r.layers.plan(1920, 1080, 60);
  LowerLayers::Control c = r.Control(kRunT0);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.lowest, 2);
  EXPECT_EQ(r.capture.Take(), (std::vector<std::string>{"layer 1 540 60 777600", "layer 2 360 30 345600"}));
  EXPECT_TRUE(r.senders[1]->Sending());
  // One slot: only the top.
  c = r.Control(kRunT0 + 250ms, 1);
  EXPECT_EQ(c.lowest, 0);
  EXPECT_EQ(r.capture.Take(), (std::vector<std::string>{"layer 1 0 0 0", "layer 2 0 0 0"}));
  EXPECT_FALSE(r.senders[2]->Sending());
}

TEST(LowerLayers, HeldOrFailingLayersAreToldOff) {
  Rig r;
  r.layers.plan(1920, 1080, 60);
  TimePoint now = kRunT0;
  EXPECT_EQ(r.layers.told(0, 60, 3, now), (std::vector<LayerSpec>{{0, 60}, {540, 60}, {360, 30}}));
  // Too little room for 540p60: on hold after 0.5 s below 40 % of its need.
  for (int i = 0; i < 3; ++i, now += 250ms) {
    r.layers.needs(r.senders, 300'000, now, 60);
    r.layers.control(r.capture, r.senders, r.frames, std::nullopt, 3, false, now);
  }
  EXPECT_TRUE(r.layers.low()[0].held);
  EXPECT_EQ(r.layers.told(1080, 60, 3, now), (std::vector<LayerSpec>{{1080, 60}, {0, 60}, {360, 30}}));
  EXPECT_EQ(r.logs.front(), "share: layer 1 (540p60) on hold (50 of the 317 kbps it needs left)");
  // The lowest layer, never held, fails after 3 s without frames.
  for (int i = 0; i < 14; ++i, now += 250ms) {
    r.layers.needs(r.senders, 300'000, now, 60);
    r.layers.control(r.capture, r.senders, r.frames, std::nullopt, 3, false, now);
  }
  EXPECT_EQ(r.layers.told(1080, 60, 3, now), (std::vector<LayerSpec>{{1080, 60}, {0, 60}, {0, 30}}));
  EXPECT_EQ(r.layers.told(1080, 60, 2, now).size(), 2u);
  LowerLayers unplanned(3, nullptr);
  EXPECT_EQ(unplanned.told(0, 30, 3, now), (std::vector<LayerSpec>{{0, 30}, {0, 0}, {0, 0}}));
  EXPECT_EQ(unplanned.told(0, 30, 0, now), (std::vector<LayerSpec>{{0, 30}}));
}

// The last layer that can go out (allowed and wanted) never holds, and carries the top's
// floor while it runs and makes frames; a layer held above one that could go out comes back
// once it is the last; a last layer that stays silent fails and takes the floor with it.
TEST(LowerLayers, TheLastLayerThatCanGoOutNeverHoldsAndCarriesTheFloor) {
  struct Case {
    const char* name;
    int slots;
    std::optional<std::vector<bool>> wanted;
    bool held;  // layer 1, after 1 s with too little room
    int floor;
  };
  const Case cases[] = {
      {"three layers", 3, std::nullopt, true, 540},
      {"two layers", 2, std::nullopt, false, 540},
      {"layer 2 not wanted", 3, std::vector<bool>{true, true, false}, false, 540},
      {"layer 1 not wanted", 3, std::vector<bool>{true, false, true}, true, 0},
      {"one layer", 1, std::nullopt, true, 0},
  };
  auto ns = [](TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.layers.plan(1920, 1080, 60);
    TimePoint now = kRunT0;
    // One step of the loop at 100 kb/s; the running layers then make a frame, when they do.
    auto step = [&](int slots, const std::optional<std::vector<bool>>& wanted, bool frames) {
      r.layers.needs(r.senders, 100'000, now, 60);
      r.layers.control(r.capture, r.senders, r.frames, wanted, slots, false, now);
      now += 250ms;
      for (size_t k = 0; frames && k < r.layers.low().size(); ++k) {
        if (r.layers.low()[k].running) r.frames.at[k + 1] = ns(now);
      }
    };
    step(c.slots, c.wanted, false);
    EXPECT_EQ(r.layers.floor(c.wanted, c.slots, r.frames), 0) << "before a frame";
    for (int i = 0; i < 4; ++i) step(c.slots, c.wanted, true);
    EXPECT_EQ(r.layers.low()[0].held, c.held);
    EXPECT_EQ(r.layers.floor(c.wanted, c.slots, r.frames), c.floor);
    if (c.slots != 3 || c.wanted) continue;

    // The service now allows two layers: layer 1 is the last that can go out.
    r.logs.clear();
    step(2, std::nullopt, true);
    EXPECT_FALSE(r.layers.low()[0].held);
    EXPECT_TRUE(r.layers.low()[0].running);
    EXPECT_EQ(r.logs, (std::vector<std::string>{"share: layer 1 (540p60) back (0 of the 1099 kbps it needs left)"}));
    EXPECT_EQ(r.layers.floor(std::nullopt, 2, r.frames), 540);
    for (int i = 0; i < 14; ++i) step(2, std::nullopt, false);
    EXPECT_FALSE(r.layers.low()[0].running);
    EXPECT_EQ(r.layers.floor(std::nullopt, 2, r.frames), 0);
  }
}

TEST(LowerLayers, TheLowestRunningLayerGetsAtLeastItsFloor) {
  Rig r;
  r.layers.plan(1280, 720, 30);
  r.Control(kRunT0);
  r.capture.Take();
  EXPECT_EQ(r.layers.needs(r.senders, 100'000, kRunT0, 30), 250'000);
  EXPECT_EQ(r.layers.low()[0].give, 250'000);
  // A viewer's estimate caps the lowest layer, never below the floor.
  r.layers.onREMB(200'000, kRunT0);
  r.layers.onREMB(200'000, kRunT0 + 1s);
  r.layers.topUp(r.capture, 5'000'000, kRunT0 + 1s);
  EXPECT_EQ(r.capture.Take(), (std::vector<std::string>{"bitrate 1 250000"}));
  r.layers.onREMB(280'000, kRunT0 + 2s);
  r.layers.topUp(r.capture, 5'000'000, kRunT0 + 2s);
  EXPECT_EQ(r.capture.Take(), (std::vector<std::string>{"bitrate 1 280000"}));
  // Without an estimate the spare tops it up to its ceiling: 640 × 360 × 30 × 0.09.
  r.layers.topUp(r.capture, 5'000'000, kRunT0 + 10s);
  EXPECT_EQ(r.capture.Take(), (std::vector<std::string>{"bitrate 1 622080"}));
}

TEST(LowerLayers, DurationText) {
  EXPECT_EQ(DurationText(0s), "0s");
  EXPECT_EQ(DurationText(45ms), "45ms");
  EXPECT_EQ(DurationText(1500ms), "1.5s");
  EXPECT_EQ(DurationText(300s), "5m0s");
  EXPECT_EQ(DurationText(3725s), "1h2m5s");
}

}  // namespace
}  // namespace orvy::media
