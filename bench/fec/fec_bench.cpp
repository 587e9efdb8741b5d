// Encoding and recovery of groups of 16 and 64 packets of 1,200 bytes with 2 to 8 parity
// rows, beside ISA-L's ec_encode_data on the same blocks and coefficient rows.
//
//   build/bench/fec/fec_bench                      all
//   build/bench/fec/fec_bench --benchmark_filter=Encode
//
// Byte rates count the media bytes of a group (packets × 1,200).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "internal/fec/decoder.h"
#include "internal/fec/encoder.h"
#include "internal/fec/gf256.h"

namespace orvy::fec {
namespace {

constexpr size_t kPayload = 1200;
constexpr size_t kBlock = Packet::kFieldsSize + kPayload;

std::vector<Packet> MakeGroup(int n, uint16_t first = 1000) {
  std::mt19937 rng(n);
  std::vector<Packet> group(n);
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> b(kPayload);
    for (auto& x : b) x = uint8_t(rng());
    group[i].seq = uint16_t(first + i);
    group[i].timestamp = 90000;
    group[i].payload_type = 96;
    group[i].payload = SharedBytes(std::move(b));
  }
  return group;
}

// The padded blocks and coefficient rows exactly as our encoder sees them.
struct IsalGroup {
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t*> data;
  std::vector<uint8_t> matrix;  // k × n
  std::vector<uint8_t> tables;
  std::vector<std::vector<uint8_t>> coding;
  std::vector<uint8_t*> out;

  IsalGroup(const std::vector<Packet>& group, int k) {
    const int n = int(group.size());
    for (const Packet& p : group) {
      std::vector<uint8_t> b(kBlock);
      auto f = p.fields();
      std::copy(f.begin(), f.end(), b.begin());
      std::copy(p.payload.span().begin(), p.payload.span().end(), b.begin() + 7);
      blocks.push_back(std::move(b));
    }
    for (auto& b : blocks) data.push_back(b.data());
    matrix.resize(size_t(k) * n);
    for (int j = 0; j < k; ++j) {
      for (int r = 0; r < n; ++r) matrix[size_t(j) * n + r] = Coef(j, r);
    }
    tables.resize(32 * matrix.size());
    ec_init_tables(n, k, matrix.data(), tables.data());
    coding.assign(k, std::vector<uint8_t>(kBlock));
    for (auto& c : coding) out.push_back(c.data());
  }
};

void Args(benchmark::internal::Benchmark* b) {
  for (int n : {16, 64}) {
    for (int k : {2, 3, 4, 6, 8}) b->Args({n, k});
  }
}

void BM_EncodeOurs(benchmark::State& state) {
  const int n = int(state.range(0)), k = int(state.range(1));
  auto group = MakeGroup(n);
  Encoder enc;
  for (auto _ : state) {
    for (const Packet& p : group) enc.Add(p);
    auto parity = enc.Flush(k);
    benchmark::DoNotOptimize(parity.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * kPayload);
}
BENCHMARK(BM_EncodeOurs)->Apply(Args);

void BM_EncodeIsal(benchmark::State& state) {
  const int n = int(state.range(0)), k = int(state.range(1));
  IsalGroup g(MakeGroup(n), k);
  for (auto _ : state) {
    ec_encode_data(int(kBlock), n, k, g.tables.data(), g.data.data(), g.out.data());
    benchmark::DoNotOptimize(g.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * kPayload);
}
BENCHMARK(BM_EncodeIsal)->Apply(Args);

// A fresh decoder gets the group without its first k packets, then k parity packets; the
// last one rebuilds all k.
void BM_RecoverOurs(benchmark::State& state) {
  const int n = int(state.range(0)), k = int(state.range(1));
  auto group = MakeGroup(n);
  Encoder enc;
  for (const Packet& p : group) enc.Add(p);
  std::vector<SharedBytes> parity;
  for (auto& b : enc.Flush(k)) parity.emplace_back(std::move(b));
  const uint16_t first_parity = uint16_t(group.back().seq + 1);
  for (auto _ : state) {
    Decoder dec;
    for (int i = k; i < n; ++i) dec.Media(group[i]);
    size_t rebuilt = 0;
    for (int j = 0; j < k; ++j) rebuilt += dec.Parity(uint16_t(first_parity + j), parity[j]).rebuilt.size();
    if (rebuilt != size_t(k)) state.SkipWithError("not rebuilt");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * kPayload);
}
BENCHMARK(BM_RecoverOurs)->Apply(Args)->Unit(benchmark::kMicrosecond);

// ISA-L's way to the same k blocks: invert the rows of the received blocks, take the rows
// of the lost ones, and run ec_encode_data over the n received blocks.
void BM_RecoverIsal(benchmark::State& state) {
  const int n = int(state.range(0)), k = int(state.range(1));
  auto group = MakeGroup(n);
  IsalGroup g(group, k);
  ec_encode_data(int(kBlock), n, k, g.tables.data(), g.data.data(), g.out.data());
  // Received: media k..n-1 and parity 0..k-1. The full generator is identity over parity.
  std::vector<uint8_t*> received;
  for (int i = k; i < n; ++i) received.push_back(g.data[i]);
  for (int j = 0; j < k; ++j) received.push_back(g.out[j]);
  std::vector<std::vector<uint8_t>> rebuilt(k, std::vector<uint8_t>(kBlock));
  std::vector<uint8_t*> dst;
  for (auto& b : rebuilt) dst.push_back(b.data());
  std::vector<uint8_t> square(size_t(n) * n), inverse(size_t(n) * n), decode(size_t(k) * n),
      tables(32 * size_t(k) * n);
  for (auto _ : state) {
    // Row i of the matrix maps the n media blocks to received block i.
    std::fill(square.begin(), square.end(), 0);
    for (int i = k; i < n; ++i) square[size_t(i - k) * n + i] = 1;
    for (int j = 0; j < k; ++j) {
      for (int r = 0; r < n; ++r) square[size_t(n - k + j) * n + r] = g.matrix[size_t(j) * n + r];
    }
    if (gf_invert_matrix(square.data(), inverse.data(), n) != 0) state.SkipWithError("singular");
    for (int b = 0; b < k; ++b) {
      std::copy(inverse.begin() + size_t(b) * n, inverse.begin() + size_t(b + 1) * n,
                decode.begin() + size_t(b) * n);
    }
    ec_init_tables(n, k, decode.data(), tables.data());
    ec_encode_data(int(kBlock), n, k, tables.data(), received.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
  if (rebuilt[0] != g.blocks[0]) state.SkipWithError("wrong block");
  state.SetBytesProcessed(int64_t(state.iterations()) * n * kPayload);
}
BENCHMARK(BM_RecoverIsal)->Apply(Args)->Unit(benchmark::kMicrosecond);

// The inner loop alone, per implementation: 64 sources of 1,207 bytes into k rows.
void BM_Kernel(benchmark::State& state) {
  const Kernel kernel = Kernel(state.range(0));
  const int k = int(state.range(1)), n = 64;
  if (!KernelAvailable(kernel)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> data(n, std::vector<uint8_t>(kBlock));
  std::vector<std::span<const uint8_t>> src;
  for (auto& d : data) {
    for (auto& x : d) x = uint8_t(rng());
    src.emplace_back(d);
  }
  std::vector<uint8_t> coefs(size_t(k) * n);
  for (int j = 0; j < k; ++j) {
    for (int r = 0; r < n; ++r) coefs[size_t(j) * n + r] = Coef(j, r);
  }
  std::vector<std::vector<uint8_t>> out(k, std::vector<uint8_t>(kBlock));
  std::vector<uint8_t*> dst;
  for (auto& o : out) dst.push_back(o.data());
  for (auto _ : state) {
    mulAddRowsWith(kernel, coefs.data(), k, n, src.data(), dst.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * kBlock);
  state.SetLabel(kernel == Kernel::scalar ? "table" : kernel == Kernel::avx2 ? "avx2" : "gfni");
}
BENCHMARK(BM_Kernel)->ArgsProduct({{int(Kernel::scalar), int(Kernel::avx2), int(Kernel::gfni)}, {2, 8}});

// ISA-L's own implementations on the same sources and rows: 0 its default (the widest the
// processor has), 1 AVX2, 2 its plain code.
void BM_KernelIsal(benchmark::State& state) {
  const int variant = int(state.range(0));
  const int k = int(state.range(1)), n = 64;
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> data(n, std::vector<uint8_t>(kBlock));
  std::vector<uint8_t*> src;
  for (auto& d : data) {
    for (auto& x : d) x = uint8_t(rng());
    src.push_back(d.data());
  }
  std::vector<uint8_t> matrix(size_t(k) * n), tables(32 * size_t(k) * n);
  for (int j = 0; j < k; ++j) {
    for (int r = 0; r < n; ++r) matrix[size_t(j) * n + r] = Coef(j, r);
  }
  ec_init_tables(n, k, matrix.data(), tables.data());
  std::vector<std::vector<uint8_t>> out(k, std::vector<uint8_t>(kBlock));
  std::vector<uint8_t*> dst;
  for (auto& o : out) dst.push_back(o.data());
  auto run = variant == 0 ? ec_encode_data : variant == 1 ? ec_encode_data_avx2 : ec_encode_data_base;
  if (variant == 1 && !KernelAvailable(Kernel::avx2)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  for (auto _ : state) {
    run(int(kBlock), n, k, tables.data(), src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * kBlock);
  state.SetLabel(variant == 0 ? "isa-l" : variant == 1 ? "isa-l avx2" : "isa-l base");
}
BENCHMARK(BM_KernelIsal)->ArgsProduct({{0, 1, 2}, {2, 8}});

}  // namespace
}  // namespace orvy::fec

BENCHMARK_MAIN();
