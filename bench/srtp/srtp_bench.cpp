// SRTP protect and unprotect rates for video-sized packets, per profile: the cost every
// sent and received media packet pays on top of the packet itself.
#include <benchmark/benchmark.h>

#include <vector>

#include "rtc/srtp_session.h"

namespace {

using namespace orvy::rtc;

// Builds a 12-byte RTP header and a constant payload; the sequence number goes in high byte first,
// so 258 becomes the bytes 1, 2.
std::vector<uint8_t> Packet(uint16_t seq, size_t payload) {
  std::vector<uint8_t> p = {0x80, 102, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1,
                            0x12, 0x34, 0x56, 0x78};
  p.resize(12 + payload, 0xAB);
  return p;
}

// Fixed bytes 1, 2, 3 and so on, so the outbound and inbound sessions of BM_Unprotect share one
// key.
SrtpMasterKey Key() {
  SrtpMasterKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  return key;
}

void BM_Protect(benchmark::State& state) {
  auto profile = static_cast<SrtpProfile>(state.range(0));
  auto session = std::move(*SrtpSession::Create(SrtpSession::Direction::outbound, profile, Key()));
  size_t payload = static_cast<size_t>(state.range(1));
  // Protecting works in place and lengthens the packet, hence the room after the payload.
  std::vector<uint8_t> buffer(12 + payload + kSrtpTrailerRoom);
  uint16_t seq = 0;
  for (auto _ : state) {
    // The sequence number advances each round and wraps from 65535 to 0; building and copying the
    // packet are timed too.
    auto p = Packet(seq++, payload);
    std::copy(p.begin(), p.end(), buffer.begin());
    benchmark::DoNotOptimize(session->ProtectRtp(buffer, p.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (12 + payload)));
}

void BM_Unprotect(benchmark::State& state) {
  auto profile = static_cast<SrtpProfile>(state.range(0));
  auto out = std::move(*SrtpSession::Create(SrtpSession::Direction::outbound, profile, Key()));
  size_t payload = static_cast<size_t>(state.range(1));
  // A ring of sealed packets, fed to fresh receivers so the replay window never refuses.
  constexpr int kRing = 4096;
  std::vector<std::vector<uint8_t>> sealed;
  for (int i = 0; i < kRing; ++i) {
    auto p = Packet(static_cast<uint16_t>(i), payload);
    size_t n = p.size();
    p.resize(n + kSrtpTrailerRoom);
    // Cut back to the sealed length that ProtectRtp returned.
    p.resize(*out->ProtectRtp(p, n));
    sealed.push_back(std::move(p));
  }
  std::vector<uint8_t> buffer(sealed[0].size());
  std::unique_ptr<SrtpSession> in;
  int i = 0;
  for (auto _ : state) {
    // True at i = 0 as well, which makes the first receiver; at 4096 the sequence numbers restart,
    // so a new one is made with the clock stopped.
    if (i % kRing == 0) {
      state.PauseTiming();
      in = std::move(*SrtpSession::Create(SrtpSession::Direction::inbound, profile, Key()));
      state.ResumeTiming();
    }
    const auto& p = sealed[i++ % kRing];
    // Unprotecting overwrites its input, so it gets a copy and the ring stays sealed for the next
    // lap.
    std::copy(p.begin(), p.end(), buffer.begin());
    benchmark::DoNotOptimize(in->UnprotectRtp(buffer, p.size()));
  }
  // Counts header and payload without the SRTP trailer, as BM_Protect does: 1188 bytes for a
  // 1176-byte payload.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (12 + payload)));
}

// Benchmark arguments are int64_t, so the profile travels as a number and is cast back from
// range(0).
constexpr int64_t k80 = static_cast<int64_t>(SrtpProfile::aes128_cm_sha1_80);
constexpr int64_t k32 = static_cast<int64_t>(SrtpProfile::aes128_cm_sha1_32);

BENCHMARK(BM_Protect)->Args({k80, 1176})->Args({k32, 1176})->Args({k80, 160});
BENCHMARK(BM_Unprotect)->Args({k80, 1176})->Args({k32, 1176})->Args({k80, 160});

}  // namespace

BENCHMARK_MAIN();
