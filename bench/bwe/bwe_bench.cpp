// Cost of the estimator's per-packet path (video writer, pacer queue and pass, record
// of the sent packet) and of processing one transport-wide feedback packet.
#include <benchmark/benchmark.h>

#include "internal/bwe/estimator.h"
#include "sim/stack_double.h"

namespace {

using namespace orvy;
using namespace orvy::bwe;

// Both cases drive the estimator by hand on a simulated clock: they write packets to `video`, call
// Pace until it returns no pause, and add each pause to `now` instead of sleeping. The Stamper
// ends the path by returning the payload size; BM_Feedback also asks it for the sequence number
// its feedback starts from.
struct Bench {
  LocalTime now{std::chrono::seconds(1000)};
  std::shared_ptr<Estimator> est;
  std::shared_ptr<sim::Stamper> stamper;
  std::shared_ptr<RtpWriter> video;

  Bench() {
    Config c;
    c.Start = 6'000'000;
    c.Min = 250'000;
    c.Max = 64'000'000;
    c.PacingFactor = 2.5;
    c.RememberOverflow = true;
    c.ManualPacing = true;
    // Captures `this`, so a Bench must stay where it was built: a copy's estimator would go on
    // reading the first object's clock.
    c.Now = [this] { return now; };
    est = *New(c);
    stamper = std::make_shared<sim::Stamper>(3, [](const rtc::RtpHeader&, std::span<const uint8_t> p) {
      return Result<size_t>(p.size());
    });
    video = est->AddStream({"video/H264", 1, {{std::string(kTransportWideUri), 3}}}, stamper);
  }
};

void BM_PacedVideoPacket(benchmark::State& state) {
  Bench b;
  std::vector<uint8_t> payload(1180);
  uint16_t seq = 0;
  for (auto _ : state) {
    rtc::RtpHeader h;
    h.ssrc = 1;
    h.payload_type = 102;
    h.sequence_number = seq++;
    (void)b.video->Write(h, payload, {});
    while (auto pause = b.est->Pace(b.now)) b.now += *pause;
    // One 1180-byte payload per millisecond or more, so at most 9.44 Mbit/s is offered.
    b.now += std::chrono::milliseconds(1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacedVideoPacket);

void BM_Feedback(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench b;
  std::vector<uint8_t> payload(1180);
  uint16_t seq = 0;
  int64_t arrival = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Read before the writes, so that the feedback starts at this round's first packet.
    uint16_t base = b.stamper->next();
    std::vector<int64_t> arrivals;
    for (int i = 0; i < n; ++i) {
      rtc::RtpHeader h;
      h.ssrc = 1;
      h.payload_type = 102;
      h.sequence_number = seq++;
      (void)b.video->Write(h, payload, {});
      while (auto pause = b.est->Pace(b.now)) b.now += *pause;
      // `arrival` outlives the round, so times keep rising: 16 packets end at 24000 and the next
      // round starts at 25500.
      arrivals.push_back(arrival += 1500);
    }
    std::vector<rtc::RtcpPacket> batch{sim::MakeFeedback(base, arrivals)};
    b.now += std::chrono::milliseconds(50);
    state.ResumeTiming();
    (void)b.est->WriteRTCP(batch);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Feedback)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
