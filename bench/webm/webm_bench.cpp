// Building a voice-note file in memory: 5 s and the longest note (45000 packets of 20 ms,
// 15 minutes) of 80-byte packets, about what speech at 32 kbit/s gives; and the waveform of
// a long note's levels.
//
//   build/bench/webm/webm_bench
//
// Byte rates count the file written; "peak_bytes" is the largest file handed to the writer.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "internal/webm/webm.h"

namespace orvy::webm {
namespace {

std::vector<Packet> Packets(int n) {
  std::mt19937 rng(n);
  std::vector<Packet> packets(n, Packet(80));
  for (Packet& p : packets) {
    for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
    p[0] = 0x48;  // 20 ms, code 0
  }
  return packets;
}

void BM_Write(benchmark::State& state) {
  const std::vector<Packet> packets = Packets(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  Writer sink = [&](std::span<const uint8_t> file) {
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
    return Ok();
  };
  for (auto _ : state) {
    if (!Write(sink, 1, 312, 48000, packets).ok()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["peak_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Write)->Arg(251)->Arg(45000)->Unit(benchmark::kMillisecond);

void BM_Waveform(benchmark::State& state) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> level(0.0f, 1.0f);
  std::vector<float> levels(state.range(0));
  for (float& l : levels) l = level(rng);
  for (auto _ : state) benchmark::DoNotOptimize(Waveform(levels, 64));
}
BENCHMARK(BM_Waveform)->Arg(9000)->Arg(45000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvy::webm

BENCHMARK_MAIN();
