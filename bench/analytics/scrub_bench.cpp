// analytics_bench: the scrubber over adversarial text (digit runs with separators, near
// addresses, near e-mails, base64 runs, "+0x" offsets, repeated "Bearer ") of 256 KiB and
// 1 MiB, in full and light mode, beside one pass of the e-mail pattern as the floor. The
// 1 MiB text should take at most about four times the 256 KiB one: no pass is quadratic.
// Then the events case (events_bench.cpp).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "events_bench.h"
#include "internal/qeltanalytics/scrub.h"

namespace {

std::string Adversarial(size_t size) {
  static const char* kPieces[] = {
      "1234-5678 9012 3456 ", "0701 23 45 ", "2024-05-06 ", "192.168.1.", "256.1.2.3 ", "10.0.0.0 ",
      "fe80::1::: ", "a.b@c ", "bob%40x. ", "caf\xC3\xA9@", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789ab",
      "lib+0x1f2e ", "Bearer Bearer ", "key=", "/Users/", "https://h.io/", "811218-98", "GB82 WEST ",
      "12345678901234567890", " ", "0x", "deadbeef"};
  std::mt19937 rng(45);
  std::string out;
  while (out.size() < size) out += kPieces[rng() % std::size(kPieces)];
  out.resize(size);
  return out;
}

void ScrubText(benchmark::State& state, bool light) {
  std::string text = Adversarial(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvy::qeltanalytics::ScrubAs(text, light));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Full(benchmark::State& state) { ScrubText(state, false); }
void Light(benchmark::State& state) { ScrubText(state, true); }

void EmailFloor(benchmark::State& state) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  RE2 email(
      R"((?:[A-Za-z0-9._%+-]|[^\x00-\x7f])+(?:@|%40)(?:[A-Za-z0-9-]|[^\x00-\x7f])+(?:\.(?:[A-Za-z0-9-]|[^\x00-\x7f])+)*)"
      R"(\.(?:[^\x00-\x7f]|[A-Za-z](?:[A-Za-z]|[^\x00-\x7f]))(?:[A-Za-z]|[^\x00-\x7f])*)",
      options);
  std::string text = Adversarial(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(RE2::GlobalReplace(&copy, email, "<email>"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Full)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(Light)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(EmailFloor)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

// --quick runs every case briefly.
int main(int argc, char** argv) {
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--quick") {
      quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  std::string brief = "--benchmark_min_time=0.05";
  if (quick) args.push_back(brief.data());
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  orvy::qeltanalytics::bench::RunEvents(quick);
  return 0;
}
