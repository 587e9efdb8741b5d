// Seal and open of voice frames (160 B) and video frames (1,200 B and 60 KB) beside the
// raw AES-128-GCM throughput of `openssl speed -evp aes-128-gcm`, measured in the same
// run on the same machine. Goals: at least 70 % of OpenSSL's raw throughput for frames
// of 1 KB and more, under 2 µs per voice frame.
//   build/bench/framecrypt/bench_framecrypt [--benchmark_repetitions=3] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/sealing/frame_crypt.h"

namespace {

using orvy::media::FrameCodec;
using orvy::media::FrameCrypt;
using orvy::media::FrameKey;

std::map<uint32_t, FrameKey> Keys() {
  std::map<uint32_t, FrameKey> keys;
  for (uint32_t leaf = 0; leaf < 8; ++leaf) keys[leaf].fill(static_cast<uint8_t>(leaf + 1));
  return keys;
}

// Random bytes without zeros, so no start code shows up by chance.
std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(1 + rng() % 255);
  return out;
}

// A whole frame, or an access unit of about n bytes: SPS, PPS and IDR slices of at most
// 16 KB each.
std::vector<uint8_t> MakeFrame(FrameCodec codec, size_t n) {
  if (codec == FrameCodec::whole) return Payload(n, 1);
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9,
                             0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
  uint32_t seed = 2;
  while (au.size() < n) {
    size_t body = std::min<size_t>(16384, n - au.size() > 8 ? n - au.size() - 7 : 1);
    au.insert(au.end(), {0, 0, 0, 1, 0x65, 0x88, 0x80});
    auto p = Payload(body, seed++);
    au.insert(au.end(), p.begin(), p.end());
  }
  au.resize(n);
  return au;
}

void BM_Seal(benchmark::State& state) {
  auto codec = static_cast<FrameCodec>(state.range(0));
  size_t n = static_cast<size_t>(state.range(1));
  FrameCrypt crypt;
  crypt.SetKeys(1, 1, Keys());
  std::vector<uint8_t> frame = MakeFrame(codec, n);
  for (auto _ : state) {
    std::vector<uint8_t> sealed = crypt.Seal(codec, frame);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Open(benchmark::State& state) {
  auto codec = static_cast<FrameCodec>(state.range(0));
  size_t n = static_cast<size_t>(state.range(1));
  FrameCrypt sender;
  sender.SetKeys(1, 1, Keys());
  std::vector<uint8_t> frame = MakeFrame(codec, n);
  // Every frame opens once per receiver, so a batch is opened by fresh receivers in turn.
  size_t batch = n > 10000 ? 256 : 2048;
  std::vector<std::vector<uint8_t>> sealed;
  for (size_t i = 0; i < batch; ++i) sealed.push_back(sender.Seal(codec, frame));
  auto fresh = [] {
    auto r = std::make_unique<FrameCrypt>();
    r->SetKeys(1, 2, Keys());
    return r;
  };
  auto receiver = fresh();
  size_t i = 0;
  for (auto _ : state) {
    if (i == batch) {
      state.PauseTiming();
      receiver = fresh();
      i = 0;
      state.ResumeTiming();
    }
    auto opened = receiver->Open(sealed[i++]);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The floor under both: one GCM sealing with a 12-byte tag per frame on a kept context.
void BM_RawGcm(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> buf = Payload(n, 3);
  uint8_t key[16] = {1}, iv[12] = {0}, tag[12];
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr);
  int outl = 0;
  for (auto _ : state) {
    ++iv[11];
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, tag, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 12, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

constexpr int64_t kWhole = 0, kH264 = 1;
void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({kWhole, 160})->Args({kWhole, 1200})->Args({kH264, 1200})->Args({kWhole, 61440})->Args({kH264, 61440});
}
BENCHMARK(BM_Seal)->Apply(Sizes);
BENCHMARK(BM_Open)->Apply(Sizes);
BENCHMARK(BM_RawGcm)->Args({kWhole, 160})->Args({kWhole, 1200})->Args({kWhole, 61440});

// Keeps each run's throughput and time per frame for the comparison table.
class Keeper : public benchmark::ConsoleReporter {
 public:
  struct Row {
    double bytes_per_second = 0;
    double ns_per_frame = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      Row row;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) row.bytes_per_second = it->second.value;
      row.ns_per_frame = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
      rows[r.run_name.str()] = row;
    }
  }
  std::map<std::string, Row> rows;
};

// `openssl speed -evp aes-128-gcm` for one buffer size, in bytes per second; 0 if it fails.
double OpensslSpeed(int bytes) {
  std::string cmd = "openssl speed -mr -seconds 1 -bytes " + std::to_string(bytes) +
                    " -evp aes-128-gcm 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (s.rfind("+F:", 0) != 0) continue;
    size_t colon = s.rfind(':');
    rate = std::strtod(s.c_str() + colon + 1, nullptr);
  }
  pclose(p);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();

  std::printf("\nagainst `openssl speed -evp aes-128-gcm` (raw GCM, same run):\n");
  std::printf("%-8s %-6s %12s %12s %8s %12s %8s %10s %10s\n", "bytes", "codec", "openssl MB/s",
              "seal MB/s", "ratio", "open MB/s", "ratio", "seal us", "open us");
  struct Line {
    int bytes;
    int64_t codec;
  };
  std::map<int, double> openssl;
  for (Line l : {Line{160, kWhole}, Line{1200, kWhole}, Line{1200, kH264}, Line{61440, kWhole},
                 Line{61440, kH264}}) {
    std::string args = "/" + std::to_string(l.codec) + "/" + std::to_string(l.bytes);
    auto seal = keeper.rows.find("BM_Seal" + args);
    auto open = keeper.rows.find("BM_Open" + args);
    if (seal == keeper.rows.end() || open == keeper.rows.end()) continue;
    if (!openssl.count(l.bytes)) openssl[l.bytes] = OpensslSpeed(l.bytes);
    double raw = openssl[l.bytes];
    auto ratio = [raw](double v) { return raw > 0 ? v / raw : 0.0; };
    std::printf("%-8d %-6s %12.0f %12.0f %8.2f %12.0f %8.2f %10.2f %10.2f\n", l.bytes,
                l.codec == kH264 ? "h264" : "whole", raw / 1e6, seal->second.bytes_per_second / 1e6,
                ratio(seal->second.bytes_per_second), open->second.bytes_per_second / 1e6,
                ratio(open->second.bytes_per_second), seal->second.ns_per_frame / 1e3,
                open->second.ns_per_frame / 1e3);
  }
  std::printf("ratio: seal or open throughput over openssl's; goal at least 0.70 from 1200 bytes\n");
  return 0;
}
