// Per 20 ms frame: the echo canceller (alignment, delay finder, filter, suppressor) and
// speexdsp's filter alone on the same frames; the standard and the strong denoiser; the
// mixer's render of 10 sources. Then a driver times the whole mono capture chain (echo
// cancelling, standard denoiser, click test, gate, gain, Opus, sealing, a track that
// drops the packet) frame by frame beside libopus alone on the same frames, and prints
// the mean, the 99th percentile and the ratio; with --paced, the chain once more at the pace
// of a call.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "media/audio/capture_clean.h"
#include "media/audio/capture_gate.h"
#include "media/audio/deepfilter/denoiser.h"
#include "media/audio/echo_cancel.h"
#include "media/sealing/frame_crypt.h"
#include "media/audio/level.h"
#include "media/audio/mic_sender.h"
#include "media/audio/mixer.h"
#include "media/audio/opus_codec.h"
#include "media/audio/rnnoise/denoiser.h"
#include "rtc/interceptor.h"
#include "rtc/track_local.h"

namespace {

using namespace orvy::media;

constexpr int kFrames = 1500;  // 30 s

// A voice-like far-end signal and its echo 50 ms later at half the level.
struct Signals {
  std::vector<int16_t> played, mic;
  Signals() : played(kFrames * 960), mic(kFrames * 960) {
    uint32_t x = 1;
    for (size_t i = 0; i < played.size(); ++i) {
      x = x * 1664525 + 1013904223;
      double t = double(i) / 48000;
      double v = 6000 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                 double(int(x >> 20) - 2048);
      played[i] = static_cast<int16_t>(v);
      mic[i] = i >= 2400 ? static_cast<int16_t>(played[i - 2400] / 2) : 0;
    }
  }
};
const Signals& Sig() {
  static const Signals s;
  return s;
}

void BM_EchoCanceller(benchmark::State& state) {
  const Signals& s = Sig();
  auto ref = std::make_shared<EchoRef>();
  EchoCanceller ec(ref);
  std::vector<int16_t> frame(960);
  size_t j = 0;
  auto t0 = TimePoint{} + std::chrono::hours(1);
  for (auto _ : state) {
    size_t f = j % kFrames;
    if (f == 0) {
      ref->restart();  // the stream starts over: so does the canceller
      t0 += std::chrono::hours(1);
    }
    ref->played(std::span(s.played).subspan(f * 960, 960), 960, t0 + std::chrono::milliseconds(20 * f));
    std::copy_n(s.mic.begin() + std::ptrdiff_t(f * 960), 960, frame.begin());
    benchmark::DoNotOptimize(ec.process(frame, t0 + std::chrono::milliseconds(20 * (f + 1))));
    ++j;
  }
  state.counters["delay"] = ec.delay();
}
BENCHMARK(BM_EchoCanceller)->Iterations(kFrames * 2);

void BM_SpeexFilterAlone(benchmark::State& state) {
  const Signals& s = Sig();
  SpeexEchoState* st = speex_echo_state_init(960, 10080);
  int rate = 48000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> out(960);
  size_t j = 0;
  for (auto _ : state) {
    size_t f = j % kFrames;
    // The far end as the canceller feeds it: 50 ms back, minus its lead.
    size_t far = f * 960 >= 1920 ? f * 960 - 1920 : 0;
    speex_echo_cancellation(st, s.mic.data() + f * 960, s.played.data() + far, out.data());
    benchmark::DoNotOptimize(out.data());
    ++j;
  }
  speex_echo_state_destroy(st);
}
BENCHMARK(BM_SpeexFilterAlone)->Iterations(kFrames * 2);

void BM_StandardDenoiser(benchmark::State& state) {
  auto d = std::move(*rnnoise::Denoiser::New());
  std::vector<int16_t> frame(960);
  size_t j = 0;
  for (auto _ : state) {
    std::copy_n(Sig().mic.begin() + std::ptrdiff_t((j++ % kFrames) * 960), 960, frame.begin());
    benchmark::DoNotOptimize(d->Process(frame));
  }
}
BENCHMARK(BM_StandardDenoiser);

void BM_StrongDenoiser(benchmark::State& state) {
  auto d = std::move(*deepfilter::Denoiser::New());
  std::vector<int16_t> frame(960);
  size_t j = 0;
  for (auto _ : state) {
    std::copy_n(Sig().mic.begin() + std::ptrdiff_t((j++ % kFrames) * 960), 960, frame.begin());
    benchmark::DoNotOptimize(d->Process(frame));
  }
}
BENCHMARK(BM_StrongDenoiser);

void BM_MixerTenSources(benchmark::State& state) {
  Mixer mixer;
  for (int i = 0; i < 10; ++i) mixer.addSource("u" + std::to_string(i));
  std::vector<int16_t> out(2 * 960);
  size_t j = 0;
  for (auto _ : state) {
    auto frame = std::span(Sig().mic).subspan((j++ % kFrames) * 960, 960);
    for (int i = 0; i < 10; ++i) mixer.pushFrame("u" + std::to_string(i), frame, 1);
    mixer.mixInto(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MixerTenSources);

// The sent packet goes nowhere.
class DropWriter final : public orvy::rtc::RtpWriter {
 public:
  orvy::Result<size_t> Write(orvy::rtc::RtpHeader&, std::span<const uint8_t> payload,
                             const orvy::rtc::Attributes&) override {
    return payload.size();
  }
};

struct Timing {
  double mean = 0, p99 = 0;  // ms
};

Timing Summarise(std::vector<double> ms) {
  Timing t;
  for (double v : ms) t.mean += v;
  t.mean /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  t.p99 = ms[ms.size() * 99 / 100];
  return t;
}

// The capture thread's own processor time: on a shared, loaded machine the wall clock
// would mostly measure the other processes.
struct Clock {
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
};
double Ms(double d) { return d; }

// The chain as the capture thread runs it with every stage on and the gate always open.
// Paced, each frame starts at its 20 ms tick, as the microphone's thread runs it in a call:
// the stages' state has gone cold in the caches by then, and `paced` gets the thread's whole
// processor time per frame, waking included.
Timing TimeChain(double* paced = nullptr) {
  const Signals& s = Sig();
  auto ref = std::make_shared<EchoRef>();
  CaptureClean clean({.echoRef = ref, .spawn = [](std::function<void()>) {}, .emitError = [](const orvy::Error&) {}, .spy = {}});
  CaptureGate gate;
  gate.configure("vad", false, -90);
  FrameCrypt crypt;
  std::map<uint32_t, FrameKey> keys;
  keys[0].fill(1);
  crypt.SetKeys(1, 0, keys);
  auto track = *orvy::rtc::LocalRtpTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "mic");
  orvy::rtc::TrackBinding binding;
  binding.id = "m0";
  binding.ssrc = 0x1234;
  binding.codec.codec.payload_type = 111;
  binding.writer = std::make_shared<DropWriter>();
  (void)track->Bind(binding);
  MicSender mic(track, *NewOpusEncoder(0), crypt);
  const CleanSettings settings{.echoCancellation = true, .suppression = true, .strong = false,
                               .noiseStrength = 1.0, .autoSensitivity = true};
  // The settings path builds the stages; a chain that never had them would time Opus alone.
  clean.prepare(settings);
  if (clean.echo() == nullptr || clean.standard() == nullptr) {
    std::fprintf(stderr, "audio_bench: the chain has no echo canceller or denoiser to time\n");
    std::exit(1);
  }
  std::vector<int16_t> frame(960);
  std::vector<double> ms;
  const auto t0 = TimePoint{} + std::chrono::hours(1);
  const double began = Clock::now();
  auto tick = std::chrono::steady_clock::now();
  for (size_t f = 0; f < kFrames; ++f) {
    if (paced != nullptr) {
      tick += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(tick);
    }
    ref->played(std::span(s.played).subspan(f * 960, 960), 960, t0 + std::chrono::milliseconds(20 * f));
    std::copy_n(s.mic.begin() + std::ptrdiff_t(f * 960), 960, frame.begin());
    const auto start = Clock::now();
    Cleaned c = clean.process(frame, settings, t0 + std::chrono::milliseconds(20 * (f + 1)));
    GateAnswer g = gate.pass(
        {.click = c.click, .level = levelDB(frame), .probability = c.voice, .echo = c.echo.echo, .residual = c.echo.residual});
    if (mic.tune(1, 0, true).ok()) mic.frame(frame, g, true, false);
    ms.push_back(Ms(Clock::now() - start));
  }
  if (paced != nullptr) *paced = (Clock::now() - began) / kFrames;
  return Summarise(ms);
}

// libopus alone, the voice preset, on the same microphone frames.
Timing TimeOpus() {
  auto enc = *NewOpusEncoder(0);
  std::vector<double> ms;
  for (size_t f = 0; f < kFrames; ++f) {
    auto frame = std::span(Sig().mic).subspan(f * 960, 960);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(enc->encode(frame));
    ms.push_back(Ms(Clock::now() - start));
  }
  return Summarise(ms);
}

}  // namespace

int main(int argc, char** argv) {
  // --paced: also the chain at a frame every 20 ms (30 s more).
  bool pace = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--paced") continue;
    pace = true;
    std::copy(argv + i + 1, argv + argc + 1, argv + i);  // with the closing null
    --argc;
    break;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TimeChain();  // warm-up: the denoiser's model and the caches
  const Timing chain = TimeChain(), opus = TimeOpus();
  std::printf("processor time of the capture thread:\n");
  std::printf("capture chain per 20 ms frame: mean %.3f ms, p99 %.3f ms (goal: mean <= 1.5 ms)\n", chain.mean,
              chain.p99);
  std::printf("libopus alone (voice) per frame: mean %.3f ms, p99 %.3f ms\n", opus.mean, opus.p99);
  std::printf("chain / libopus: %.2fx mean, %.2fx p99\n", chain.mean / opus.mean, chain.p99 / opus.p99);
  if (pace) {
    double whole = 0;
    const Timing paced = TimeChain(&whole);
    std::printf("the chain at a frame every 20 ms: mean %.3f ms, p99 %.3f ms; the thread in all %.3f ms a frame "
                "(%.2f CPU-s/min)\n",
                paced.mean, paced.p99, whole, whole * 50 * 60 / 1000);
  }
  return 0;
}
