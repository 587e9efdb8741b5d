// After a second of warm-up, the capture chain with every stage on and the playback
// callback neither allocate nor free, a device restart included, nor does the chain while
// the settings switch each stage off and on again (the settings path builds and frees them,
// between the frames), nor a frame under way when the call's sender and the recording note
// are let go (the path that lets them go frees them): this program replaces the C allocator (operator new and delete come
// through it) and counts what threads marked real-time allocate and free. Its own
// executable, as it replaces malloc and free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <new>
#include <thread>

#include "audio_signals.h"
#include "engine_fakes.h"
#include "media/audio/audio_io.h"
#include "media/audio/voice_audio.h"
#include "rtc/interceptor.h"
#include "rtc/track_local.h"
#include "virtual_audio.h"

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t align, size_t n);
void __libc_free(void* p);
}

namespace {

thread_local bool real_time = false;
std::atomic<int64_t> rt_allocations{0};
std::atomic<int64_t> rt_frees{0};

void Allocated() {
  if (real_time) ++rt_allocations;
}

// Counts what the marked thread allocates and frees between its construction and its end.
struct RealTime {
  int64_t allocated = rt_allocations;
  int64_t freed = rt_frees;
  RealTime() { real_time = true; }
  ~RealTime() { real_time = false; }
  int64_t allocations() const { return rt_allocations - allocated; }
  int64_t frees() const { return rt_frees - freed; }
};

}  // namespace

extern "C" {
void* malloc(size_t n) {
  Allocated();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  Allocated();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  Allocated();
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  Allocated();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  if (p != nullptr && real_time) ++rt_frees;
  __libc_free(p);
}
}

namespace orvy::media {
namespace {

using testing::Journal;
using testing::RecordingServices;

class ChainAudio final : public VoiceAudio {
 public:
  // Its chain ready as the devices' first opening leaves it.
  ChainAudio(EngineServices& s, VoiceAudioOptions o) : VoiceAudio(s, std::move(o)) { prepareCapture(); }
  void Frame(std::span<const int16_t> f, int ch, TimePoint at) { onCaptureFrame(f, ch, at); }
};

class DropWriter final : public rtc::RtpWriter {
 public:
  Result<size_t> Write(rtc::RtpHeader&, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    return payload.size();
  }
};

constexpr int kWarmUp = 100;  // two seconds of frames: the canceller finds its delay

TEST(NoAllocation, TheCaptureChainWithEveryStageOnAndEachSwitchedOffAndOn) {
  for (bool strong : {false, true}) {
    SCOPED_TRACE(strong ? "strong denoiser" : "standard denoiser");
    Journal journal;
    RecordingServices services(journal);
    VoiceAudioOptions o;
    ChainAudio audio(services, o);
    std::map<uint32_t, FrameKey> keys;
    keys[0].fill(1);
    services.crypt().SetKeys(1, 0, keys);
    auto track = *rtc::LocalRtpTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "mic");
    rtc::TrackBinding binding;
    binding.id = "m0";
    binding.ssrc = 0x1234;
    binding.codec.codec.payload_type = 111;
    binding.writer = std::make_shared<DropWriter>();
    ASSERT_TRUE(track->Bind(binding).ok());
    services.SetChannel("c1");
    // As ApplySettings does: stored, then handed to the chain, off the capture thread.
    auto settings = [&](const std::function<void(VoiceSettings&)>& change) {
      {
        std::lock_guard lock(services.mu());
        change(services.fields().settings);
      }
      audio.settingsChanged();
    };
    settings([&](VoiceSettings& v) {
      v.input_volume = 0.8;
      v.noise_strength = 0.5;  // the dry line and the blend
      v.noise_model = strong ? "strong" : "standard";
    });
    {
      std::lock_guard lock(services.mu());
      audio.beginCallLocked(track, *audio.newOpusEncoder(0), true);
    }

    // The device's chunks go through the framer as on the capture thread.
    size_t kept_seen = 0;  // the most frames the sender kept at once
    auto sender = audio.micLocked();
    CaptureFramer framer(1, [&](std::span<const int16_t> f, int ch, TimePoint at) {
      audio.Frame(f, ch, at);
      kept_seen = std::max(kept_seen, sender->kept());
    }, [&services] { return services.now(); });
    // The speakers play noise, which comes back into the microphone 50 ms later under the
    // voice: the canceller finds the delay and runs its filter.
    constexpr size_t kFrames = 1000, kEcho = 2400;
    std::vector<int16_t> played(960 * kFrames + kEcho);
    uint32_t seed = 1;
    for (int16_t& v : played) v = static_cast<int16_t>(static_cast<int>((seed = seed * 1664525 + 1013904223) >> 20) - 2048);
    auto mic = testing::Voiced(0, 960 * kFrames);
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(mic[i] + played[i] / 2);
    // Round the recording again when a run needs more (a slow model load).
    size_t at = 0;
    auto feed = [&](size_t n) {
      for (size_t end = at + n; at < end; ++at) {
        const size_t i = at % kFrames;
        audio.echoRef().played(std::span(played).subspan(i * 960 + kEcho, 960), 960, services.now());
        framer(std::span(mic).subspan(i * 960, 960));
      }
    };
    // The capture thread's frames are counted; the settings path's work between them is not.
    int64_t allocated = 0, freed = 0;
    auto counted = [&](size_t n) {
      RealTime rt;
      feed(n);
      allocated += rt.allocations();
      freed += rt.frees();
    };
    // Frames until the strong model, loading on a task of the engine's, is in.
    auto untilStrong = [&] {
      for (int i = 0; i < 500 && !audio.clean().strongInUse(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        counted(1);
      }
      ASSERT_TRUE(audio.clean().strongInUse());
    };

    // Warm-up: the gate shut at first (the sender keeps frames), then open.
    audio.gate().configure("vad", false, 0);
    feed(30);
    audio.gate().configure("vad", false, -90);
    feed(kWarmUp - 30);
    if (strong) {
      untilStrong();
      feed(kWarmUp);
    }
    allocated = freed = 0;
    ASSERT_TRUE(audio.clean().echo());
    ASSERT_GE(audio.clean().echo()->delay(), 0);
    counted(100);
    // The devices restart (the engine marks it before every start): the canceller starts
    // over and finds the delay again.
    audio.echoRef().restart();
    counted(100);
    EXPECT_EQ(audio.clean().echo()->resets(), 2);
    EXPECT_GE(audio.clean().echo()->delay(), 0);
    // The gate shuts (after its hang of 20 frames) and opens again: kept frames, then sent
    // first.
    for (int i = 0; i < 5; ++i) {
      audio.gate().configure("vad", false, i % 2 ? -90 : 0);
      counted(30);
    }
    EXPECT_GT(kept_seen, 0u);

    // Each stage off and on again, with frames in between.
    struct Toggle {
      const char* name;
      std::function<void(VoiceSettings&)> off, on;
    };
    const Toggle toggles[] = {
        {"echo cancelling", [](VoiceSettings& v) { v.echo_cancellation = false; },
         [](VoiceSettings& v) { v.echo_cancellation = true; }},
        {"noise suppression", [](VoiceSettings& v) { v.noise_suppression = false; },
         [](VoiceSettings& v) { v.noise_suppression = true; }},
        {"automatic sensitivity", [](VoiceSettings& v) { v.auto_sensitivity = false; },
         [](VoiceSettings& v) { v.auto_sensitivity = true; }},
        {"the dry blend", [](VoiceSettings& v) { v.noise_strength = 1.0; },
         [](VoiceSettings& v) { v.noise_strength = 0.5; }},
        {"the input volume", [](VoiceSettings& v) { v.input_volume = 1.0; },
         [](VoiceSettings& v) { v.input_volume = 0.8; }},
        {"automatic gain", [](VoiceSettings& v) { v.auto_gain = false; }, [](VoiceSettings& v) { v.auto_gain = true; }},
        {"the other denoiser", [&](VoiceSettings& v) { v.noise_model = strong ? "standard" : "strong"; },
         [&](VoiceSettings& v) { v.noise_model = strong ? "strong" : "standard"; }},
    };
    // Frames after a change; while the settings ask for the strong model, until it is in.
    auto after = [&](bool cleaned) {
      counted(20);
      std::lock_guard lock(services.mu());
      const VoiceSettings& v = services.fields().settings;
      return v.noise_suppression && v.noise_model == "strong" && !cleaned;
    };
    for (const Toggle& t : toggles) {
      SCOPED_TRACE(t.name);
      settings(t.off);
      if (after(false)) untilStrong();
      settings(t.on);
      if (after(false)) untilStrong();
    }
    // An outside product cleans the microphone, then no longer does.
    audio.SetMicCleaned(true);
    if (after(true)) untilStrong();
    EXPECT_FALSE(audio.clean().strongInUse());
    audio.SetMicCleaned(false);
    if (after(false)) untilStrong();
    EXPECT_TRUE(audio.clean().hasEcho());
    EXPECT_EQ(audio.clean().strongInUse(), strong);
    EXPECT_FALSE(audio.clean().dry().empty());

    EXPECT_EQ(allocated, 0);
    EXPECT_EQ(freed, 0);
    EXPECT_GT(audio.micLocked()->seq(), 0);
    services.Close();
  }
}

// The engine lets go of the call's sender and of the recording note while a capture frame
// is under way, past the point where it copied them: the frame's copies are the last, and
// the frame must not be what frees them. The frame stops at its level stage until the
// settings path has let both go, or waits for that frame.
TEST(NoAllocation, ASenderAndANoteLetGoMidFrameAreNotFreedOnTheCaptureThread) {
  Journal journal;
  RecordingServices services(journal);
  auto va = std::make_shared<testing::VirtualAudio>();
  va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
  va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
  std::atomic<bool> armed{false}, let_go{false};
  std::latch go(1);
  std::unique_ptr<ChainAudio> audio;
  VoiceAudioOptions o;
  o.backend = va;
  o.spy = [&](std::string_view stage, std::span<const int16_t>) {
    if (stage != "level" || !armed.exchange(false)) return;
    go.count_down();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!let_go && !audio->viewWaitingForAFrame() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
  };
  audio = std::make_unique<ChainAudio>(services, o);
  services.SetChannel("c1");
  {
    auto track = *rtc::LocalRtpTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "mic");
    std::lock_guard lock(services.mu());
    audio->beginCallLocked(track, *audio->newOpusEncoder(0), true);
  }
  ASSERT_TRUE(audio->StartVoiceNote().ok());
  // Shut: the sender keeps the frames and writes nothing to its unbound track.
  audio->gate().configure("vad", false, 0);
  std::weak_ptr<MicSender> sender = audio->micLocked();
  ASSERT_FALSE(sender.expired());

  // As the engine does at a call's end and a cancelled note; the note's reports end too.
  std::thread settings([&] {
    go.wait();
    {
      std::lock_guard lock(services.mu());
      audio->dropMicLocked();
    }
    audio->CancelVoiceNote();
    services.JoinTasks();
    let_go = true;
  });
  int64_t freed = 0;
  std::thread capture([&] {
    const auto mic = testing::Voiced(0, 960 * 11);
    auto frame = [&](size_t i) { audio->Frame(std::span(mic).subspan(i * 960, 960), 1, services.now()); };
    for (size_t i = 0; i < 10; ++i) frame(i);  // the buffers' first use
    armed = true;
    RealTime rt;
    frame(10);
    freed = rt.frees();
  });
  capture.join();
  settings.join();
  EXPECT_TRUE(sender.expired());
  EXPECT_EQ(freed, 0) << "the capture thread freed what the engine let go of mid-frame";
  services.Close();
  services.JoinTasks();
  audio->closeDevices();
}

TEST(NoAllocation, ThePlaybackCallback) {
  Mixer mixer;
  EchoRef echo;
  std::vector<int16_t> scratch;
  const auto voice = testing::Voiced(0, 960 * 300, 1);
  const auto share = testing::Voiced(0, 960 * 300, 2);
  mixer.addSource("u1");
  mixer.addSource("u2:screen");
  mixer.addLocalSource("chime:1");
  std::vector<int16_t> out(960 * 2);
  const auto t0 = TimePoint{} + std::chrono::hours(1);
  int64_t allocated = 0, freed = 0;
  for (int i = 0; i < 300; ++i) {
    // The decoders push on their own threads; only the render is the callback's.
    mixer.pushFrame("u1", std::span(voice).subspan(static_cast<size_t>(i) * 960, 960), 1);
    mixer.pushFrame("u2:screen", std::span(share).subspan(static_cast<size_t>(i) * 1920, 1920), 2);
    mixer.pushFrame("chime:1", std::span(voice).subspan(static_cast<size_t>(i) * 960, 960), 1);
    if (i < kWarmUp) {
      toSpeakers(mixer, &echo, scratch, out, 960, t0 + std::chrono::milliseconds(20 * i));
      continue;
    }
    RealTime rt;
    toSpeakers(mixer, &echo, scratch, out, 960, t0 + std::chrono::milliseconds(20 * i));
    allocated += rt.allocations();
    freed += rt.frees();
  }
  EXPECT_EQ(allocated, 0);
  EXPECT_EQ(freed, 0);
}

}  // namespace
}  // namespace orvy::media
