// Per 20 ms frame: the echo canceller (alignment, delay finder, filter, suppressor) and
// speexdsp's filter alone on the same frames; the standard and the strong denoiser.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <cmath>
#include <memory>
#include <vector>

#include "media/deepfilter/denoiser.h"
#include "media/echo_cancel.h"
#include "media/rnnoise/denoiser.h"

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

}  // namespace

BENCHMARK_MAIN();
