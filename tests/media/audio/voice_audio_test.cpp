#include "media/audio/voice_audio.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "engine_fakes.h"
#include "media/engine/engine.h"
#include "media/virtual_audio.h"

namespace orvy::media {
namespace {

using std::chrono::seconds;
using testing::Journal;
using testing::RecordingServices;
using testing::VirtualAudio;

// Grants or refuses; while `hold` is set the next ask waits for Release.
class HeldPermission final : public MicPermission {
 public:
  explicit HeldPermission(bool grant) : grant_(grant) {}
  void HoldNext() {
    std::lock_guard lock(mu_);
    hold_next_ = true;
  }
  void ask(std::function<void(bool)> answer) override {
    {
      std::lock_guard lock(mu_);
      if (!hold_next_) {
        ++answered_;
      } else {
        hold_next_ = false;
        held_.push_back(std::move(answer));
        changed_.notify_all();
        return;
      }
    }
    answer(grant_);
  }
  bool AwaitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(10), [&] { return !held_.empty(); });
  }
  void Release(bool granted) {
    std::vector<std::function<void(bool)>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& a : held) a(granted);
  }

 private:
  const bool grant_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_next_ = false;
  int answered_ = 0;
  std::vector<std::function<void(bool)>> held_;
};

struct VoiceRig {
  explicit VoiceRig(bool grant = true, bool with_permission = true) {
    va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
    va->Add(DeviceKind::capture, {"usb", "USB Mic", 1});
    va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
    permission = std::make_shared<HeldPermission>(grant);
    VoiceAudioOptions o;
    o.backend = va;
    if (with_permission) o.permission = permission;
    o.ask_limit = seconds(30);
    audio = std::make_unique<VoiceAudio>(services, o);
  }
  ~VoiceRig() {
    services.Close();
    if (watch.joinable()) watch.join();
    audio.reset();
  }
  void Call(const std::string& channel, bool mic_on, const std::string& input = "") {
    services.SetChannel(channel);
    std::lock_guard lock(services.mu());
    services.fields().settings.input_device = input;
    audio->beginCallLocked(nullptr, nullptr, mic_on);
  }
  bool MicOn() {
    std::lock_guard lock(services.mu());
    return audio->stateLocked().mic_on;
  }
  size_t Opened(DeviceKind kind) {
    size_t n = 0;
    for (auto& o : va->opened()) n += o.kind == kind;
    return n;
  }

  Journal journal;
  RecordingServices services{journal};
  std::shared_ptr<VirtualAudio> va = std::make_shared<VirtualAudio>();
  std::shared_ptr<HeldPermission> permission;
  std::unique_ptr<VoiceAudio> audio;
  std::thread watch;
};

TEST(VoiceAudio, StartAudioFollowsTheSituation) {
  {
    VoiceRig rig;  // no call, no microphone test: nothing at all
    EXPECT_TRUE(rig.audio->startAudio().ok());
    EXPECT_TRUE(rig.va->opened().empty());
    EXPECT_EQ(rig.audio->devicesNow(), nullptr);
  }
  {
    VoiceRig rig;  // a call with the microphone off: the speakers alone
    rig.Call("c1", false);
    ASSERT_TRUE(rig.audio->startAudio().ok());
    EXPECT_EQ(rig.Opened(DeviceKind::capture), 0u);
    EXPECT_EQ(rig.Opened(DeviceKind::playback), 1u);
    EXPECT_TRUE(rig.audio->audioRunning());
    EXPECT_EQ(rig.audio->echoRef().restarts(), 1u);
  }
  {
    VoiceRig rig;  // microphone on: both
    rig.Call("c1", true);
    ASSERT_TRUE(rig.audio->startAudio().ok());
    EXPECT_EQ(rig.Opened(DeviceKind::capture), 1u);
    EXPECT_TRUE(rig.audio->audioRunning());
    rig.audio->stopAudio();
    EXPECT_FALSE(rig.audio->audioRunning());
  }
  {
    VoiceRig rig(false);  // microphone refused: nothing opens
    rig.Call("c1", true);
    Status st = rig.audio->startAudio();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              "microphone access is off \xe2\x80\x94 enable Orvy under System Settings \xe2\x86\x92 Privacy & "
              "Security \xe2\x86\x92 Microphone");
    EXPECT_TRUE(rig.va->opened().empty());
  }
}

TEST(VoiceAudio, SetMicSwitchesTheCurrentCallsMicrophone) {
  VoiceRig rig;
  for (const char* other : {"", "c2"}) {
    Status st = rig.audio->SetMic(other, true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "not in that call");
  }
  rig.Call("c1", false);
  ASSERT_TRUE(rig.audio->startAudio().ok());
  ASSERT_TRUE(rig.audio->SetMic("c1", true).ok());
  EXPECT_TRUE(rig.MicOn());
  EXPECT_EQ(rig.Opened(DeviceKind::capture), 1u);
  EXPECT_TRUE(rig.audio->audioRunning());
  ASSERT_TRUE(rig.audio->SetMic("c1", true).ok());  // already on: nothing opens again
  EXPECT_EQ(rig.Opened(DeviceKind::capture), 1u);
  ASSERT_TRUE(rig.audio->SetMic("c1", false).ok());
  EXPECT_FALSE(rig.MicOn());
  EXPECT_EQ(rig.va->liveStreams(), 1u);  // the speakers go on

  rig.va->FailOpen(DeviceKind::capture, "Device busy");
  Status st = rig.audio->SetMic("c1", true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "open microphone: Device busy");
  EXPECT_FALSE(rig.MicOn());
}

TEST(VoiceAudio, TheLaterOfTwoQuickSetMicCallsWins) {
  VoiceRig rig;
  rig.Call("c1", false);
  ASSERT_TRUE(rig.audio->startAudio().ok());
  rig.permission->HoldNext();
  Status first;
  std::thread on([&] { first = rig.audio->SetMic("c1", true); });
  ASSERT_TRUE(rig.permission->AwaitHeld());
  ASSERT_TRUE(rig.audio->SetMic("c1", false).ok());  // comes in while the first waits
  rig.permission->Release(true);
  on.join();
  EXPECT_TRUE(first.ok());
  EXPECT_FALSE(rig.MicOn());
  EXPECT_EQ(rig.Opened(DeviceKind::capture), 0u);
}

TEST(VoiceAudio, ThePermissionAskWaitsAtMostItsLimit) {
  VoiceRig rig;
  rig.Call("c1", false);
  rig.permission->HoldNext();
  Status st;
  std::thread on([&] { st = rig.audio->SetMic("c1", true); });
  ASSERT_TRUE(rig.permission->AwaitHeld());
  rig.services.clock.Advance(seconds(30));
  on.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), VoiceAudio::kMicOff);
  EXPECT_FALSE(rig.MicOn());
  rig.permission->Release(true);  // a late answer changes nothing
  EXPECT_FALSE(rig.MicOn());
}

// The echo canceller and the denoiser with its model's memory are megabytes that a client
// which never opens the sound does not need: the first opening builds them, before any
// capture frame; a settings change before it builds nothing.
TEST(VoiceAudio, TheCaptureChainIsBuiltByTheFirstOpeningOfTheSound) {
  const std::vector<std::pair<const char*, std::function<void(VoiceRig&)>>> openings = {
      {"device list", [](VoiceRig& rig) { ASSERT_TRUE(rig.audio->InputDevices().ok()); }},
      {"call", [](VoiceRig& rig) {
         rig.Call("c1", true);
         ASSERT_TRUE(rig.audio->startAudio().ok());
       }},
      {"microphone", [](VoiceRig& rig) { ASSERT_TRUE(rig.audio->openMic().ok()); }},
  };
  for (const auto& [name, open] : openings) {
    SCOPED_TRACE(name);
    VoiceRig rig;
    rig.audio->settingsChanged();
    EXPECT_EQ(rig.audio->clean().echo(), nullptr);
    EXPECT_EQ(rig.audio->clean().standard(), nullptr);
    open(rig);
    EXPECT_NE(rig.audio->clean().echo(), nullptr);
    EXPECT_NE(rig.audio->clean().standard(), nullptr);
  }
}

TEST(VoiceAudio, ListsDevicesAndTriesTheContextAgainAfterAFailure) {
  VoiceRig rig;
  rig.va->FailContext("Connection refused");
  auto failed = rig.audio->InputDevices();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "audio context: Connection refused");
  rig.va->FailContext(std::nullopt);
  auto inputs = rig.audio->InputDevices();
  ASSERT_TRUE(inputs.ok());
  EXPECT_EQ(*inputs, (std::vector<AudioDevice>{{"Microphone", true}, {"USB Mic", false}}));
  auto outputs = rig.audio->OutputDevices();
  ASSERT_TRUE(outputs.ok());
  EXPECT_EQ(*outputs, (std::vector<AudioDevice>{{"Speakers", true}}));
  rig.audio->closeDevices();
  rig.audio->closeDevices();
  EXPECT_EQ(rig.audio->devicesNow(), nullptr);
}

// The watchdog on the manual clock: the chosen microphone goes away, the default opens,
// the chosen one comes back and is opened again, with the three log lines.
TEST(VoiceAudio, TheWatchdogReopensStoppedDevicesAndMovesBack) {
  VoiceRig rig(true, false);
  rig.Call("c1", true, "USB Mic");
  ASSERT_TRUE(rig.audio->startAudio().ok());
  ASSERT_EQ(rig.va->opened().back().device, "spk");
  EXPECT_EQ(rig.va->opened()[0].device, "usb");
  rig.watch = std::thread([&] { rig.audio->watchAudio(); });
  auto tick = [&] {
    ASSERT_TRUE(rig.services.clock.AwaitPending(1));
    rig.services.clock.Advance(VoiceAudio::kWatchEvery);
    ASSERT_TRUE(rig.services.clock.AwaitPending(1));
  };
  ::testing::internal::CaptureStderr();
  tick();  // all well
  size_t opened = rig.va->opened().size();
  rig.va->Remove(DeviceKind::capture, "usb");
  rig.va->FailOpen(DeviceKind::capture, "Device busy");
  tick();  // down once: wait
  EXPECT_EQ(rig.va->opened().size(), opened);
  tick();  // down twice: reopening fails
  tick();  // counts as up after an attempt
  tick();  // fails again with the same text: no new line
  rig.va->FailOpen(DeviceKind::capture, std::nullopt);
  tick();
  tick();  // opens the default
  auto now = rig.va->opened();
  EXPECT_EQ(now[now.size() - 2].device, "mic");
  EXPECT_TRUE(rig.audio->devicesNow()->inMissing());
  tick();  // nothing to do
  EXPECT_EQ(rig.va->opened().size(), now.size());
  rig.va->Add(DeviceKind::capture, {"usb", "USB Mic", 1});
  tick();  // back: moves to it
  now = rig.va->opened();
  EXPECT_EQ(now[now.size() - 2].device, "usb");
  EXPECT_FALSE(rig.audio->devicesNow()->inMissing());
  std::string log = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  for (size_t at = 0; (at = log.find("media: ", at)) != std::string::npos;) {
    size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "media: the microphone or speakers stopped and do not open again: open microphone: Device busy",
                       "media: the microphone or speakers had stopped; opened them again",
                       "media: the microphone or speakers picked in settings are back; opened them again",
                   }));
}

// The engine makes the side, runs its watchdog and closes its devices when it closes.
TEST(VoiceAudio, TheEngineClosesItsDevices) {
  auto va = std::make_shared<VirtualAudio>();
  va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
  va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
  EngineOptions o;
  o.clock = std::make_shared<testing::ManualClock>();
  VoiceAudioOptions vo;
  vo.backend = va;
  o.audio = MakeVoiceAudio(vo);
  auto engine = NewEngine([](const std::string&, const Json&) { return Ok(); }, [](const std::string&, const Json&) {},
                          std::move(o));
  auto inputs = engine->audio().InputDevices();
  ASSERT_TRUE(inputs.ok());
  EXPECT_EQ(inputs->size(), 1u);
  {
    std::lock_guard lock(engine->mu());
    engine->fields().channel_id = "c1";
  }
  ASSERT_TRUE(engine->audio().startAudio().ok());
  EXPECT_EQ(va->liveStreams(), 1u);
  {
    std::lock_guard lock(engine->mu());
    engine->fields().channel_id.clear();
  }
  engine->Close();
  EXPECT_EQ(va->liveStreams(), 0u);
  engine.reset();
}

// Outside a call and the mic test the level loop sleeps instead of ticking every 120 ms for
// nothing; the mic test's start wakes it and its levels follow one period after that start,
// and a close ends it asleep.
TEST(VoiceAudio, TheLevelLoopSleepsOutsideACallAndTheMicTestWakesIt) {
  auto va = std::make_shared<VirtualAudio>();
  va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
  va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
  auto clock = std::make_shared<testing::ManualClock>();
  const TimePoint t0 = clock->now();
  EngineOptions o;
  o.clock = clock;
  std::mutex mu;
  std::condition_variable cv;
  int levels = 0;
  bool asleep = false;
  VoiceAudioOptions vo;
  vo.backend = va;
  vo.levels_asleep = [&] {
    std::lock_guard lock(mu);
    asleep = true;
    cv.notify_all();
  };
  o.audio = MakeVoiceAudio(vo);
  auto engine = NewEngine([](const std::string&, const Json&) { return Ok(); },
                          [&](const std::string& event, const Json&) {
                            if (event != "voice:levels") return;
                            std::lock_guard lock(mu);
                            ++levels;
                            cv.notify_all();
                          },
                          std::move(o));
  const auto kPeriod = std::chrono::milliseconds(120);
  ASSERT_TRUE(clock->AwaitDeadline(t0 + kPeriod));
  clock->Advance(kPeriod);  // a tick with nothing to measure: the loop goes to sleep
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return asleep; })) << "the level loop kept ticking";
  }
  clock->Advance(kPeriod / 2);
  ASSERT_TRUE(engine->audio().StartMicTest().ok());
  // A loop that had kept ticking would wait for t0 + 240 ms; this one starts its period now.
  ASSERT_TRUE(clock->AwaitDeadline(t0 + kPeriod + kPeriod / 2 + kPeriod)) << "the mic test did not wake the level loop";
  clock->Advance(kPeriod);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, seconds(10), [&] { return levels > 0; })) << "no levels in the mic test";
  }
  // The tick that emitted them waits for its next period before the test stops.
  ASSERT_TRUE(clock->AwaitDeadline(t0 + 3 * kPeriod + kPeriod / 2));
  {
    std::lock_guard lock(mu);
    asleep = false;
  }
  engine->audio().StopMicTest();
  clock->Advance(kPeriod);  // the stop's own wake-up: one more tick
  ASSERT_TRUE(clock->AwaitDeadline(t0 + 4 * kPeriod + kPeriod / 2));
  clock->Advance(kPeriod);  // nothing to measure: asleep again
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return asleep; })) << "the level loop kept ticking after the test";
  }
  // The engine's end stops it and joins its loops: the sleeping one ends.
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> ended = gone->get_future();
  std::thread closer([&engine, gone] {
    engine.reset();
    gone->set_value();
  });
  if (ended.wait_for(seconds(10)) == std::future_status::ready) {
    closer.join();
  } else {
    ADD_FAILURE() << "the engine's end left the level loop asleep";
    closer.detach();
  }
}

}  // namespace
}  // namespace orvy::media
