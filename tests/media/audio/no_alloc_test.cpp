// After a second of warm-up, the capture chain with every stage on and the playback
// callback allocate nothing: this program's operator new counts the allocations of
// threads marked real-time. Its own executable, as it replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio_signals.h"
#include "engine_fakes.h"
#include "media/audio/audio_io.h"
#include "media/audio/voice_audio.h"
#include "rtc/interceptor.h"
#include "rtc/track_local.h"

namespace {

thread_local bool real_time = false;
std::atomic<int64_t> rt_allocations{0};

void* Allocate(std::size_t n) {
  if (real_time) ++rt_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// Counts what the marked thread allocates between its construction and its end.
struct RealTime {
  int64_t before = rt_allocations;
  RealTime() { real_time = true; }
  ~RealTime() { real_time = false; }
  int64_t count() const { return rt_allocations - before; }
};

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace orvy::media {
namespace {

using testing::Journal;
using testing::RecordingServices;

class ChainAudio final : public VoiceAudio {
 public:
  using VoiceAudio::VoiceAudio;
  void Frame(std::span<const int16_t> f, int ch, TimePoint at) { onCaptureFrame(f, ch, at); }
};

class DropWriter final : public rtc::RtpWriter {
 public:
  Result<size_t> Write(rtc::RtpHeader&, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    return payload.size();
  }
};

constexpr int kWarmUp = 50;  // one second of frames

TEST(NoAllocation, TheCaptureChainWithEveryStageOn) {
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
    {
      std::lock_guard lock(services.mu());
      VoiceSettings& v = services.fields().settings;
      v.input_volume = 0.8;
      v.noise_strength = 0.5;  // the dry line and the blend
      v.noise_model = strong ? "strong" : "standard";
      audio.beginCallLocked(track, *audio.newOpusEncoder(0), true);
    }

    // The device's chunks go through the framer as on the capture thread.
    size_t kept_seen = 0;  // the most frames the sender kept at once
    auto sender = audio.micLocked();
    CaptureFramer framer(1, [&](std::span<const int16_t> f, int ch, TimePoint at) {
      audio.Frame(f, ch, at);
      kept_seen = std::max(kept_seen, sender->kept());
    }, [&services] { return services.now(); });
    const auto voice = testing::Voiced(0, 960 * 400);
    auto feed = [&](int from, int to) {
      for (int i = from; i < to; ++i) framer(std::span(voice).subspan(static_cast<size_t>(i) * 960, 960));
    };
    // Warm-up: the gate shut at first (the sender keeps frames), then open.
    audio.gate().configure("vad", false, 0);
    feed(0, 30);
    audio.gate().configure("vad", false, -90);
    feed(30, kWarmUp);
    if (strong) {
      // The model loads on a task of the engine's: wait until the chain took it.
      for (int i = 0; i < 500 && !audio.clean().strongInUse(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        feed(kWarmUp, kWarmUp + 1);
      }
      ASSERT_TRUE(audio.clean().strongInUse());
      feed(kWarmUp, 2 * kWarmUp);
    }
    int64_t counted = 0;
    {
      RealTime rt;
      feed(2 * kWarmUp, 250);
      // The gate shuts (after its hang of 20 frames) and opens again: kept frames, then
      // sent first.
      for (int i = 250; i < 400; i += 30) {
        audio.gate().configure("vad", false, (i / 30) % 2 ? -90 : 0);
        feed(i, i + 30);
      }
      counted = rt.count();
    }
    EXPECT_EQ(counted, 0);
    EXPECT_FALSE(audio.clean().dry().empty());
    EXPECT_GT(audio.micLocked()->seq(), 0);
    EXPECT_GT(kept_seen, 0u);
    services.Close();
  }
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
  int64_t counted = 0;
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
    counted += rt.count();
  }
  EXPECT_EQ(counted, 0);
}

}  // namespace
}  // namespace orvy::media
