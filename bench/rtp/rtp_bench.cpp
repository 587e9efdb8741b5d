// Packetise and parse rates of the media wire formats.
//
//   build/bench/rtp/rtp_bench                         all
//   build/bench/rtp/rtp_bench --benchmark_filter=Payload
//
// Payload: 1080p-sized H.264 access units (a 250 KB key frame with its parameter sets,
// 40 KB delta frames) cut at 1188 bytes and each packet marshalled with an RTP header
// carrying the transport-wide sequence extension; the byte rate counts access-unit bytes
// (the goal is above 1 GB/s on one core). Depayload: the reverse. FindStartCodes: the
// Annex B scan alone. Parse: received RTP packets, RTCP compounds with transport-wide
// feedback, and an offer with its answer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "rtc/h264_depacketizer.h"
#include "rtc/h264_payloader.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_packet.h"
#include "rtc/sdp_answer.h"

namespace orvy::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

void AppendUnit(Bytes& au, std::mt19937& rng, uint8_t header, size_t size) {
  au.insert(au.end(), {0, 0, 0, 1, header});
  for (size_t i = 1; i < size; ++i) {
    uint8_t b = uint8_t(rng());
    if (b == 0 && au.back() == 0) b = 1;  // no start code inside a unit
    au.push_back(b);
  }
}

Bytes AccessUnit(bool key) {
  std::mt19937 rng(key ? 1 : 2);
  Bytes au;
  if (key) {
    AppendUnit(au, rng, 0x67, 24);
    AppendUnit(au, rng, 0x68, 6);
    AppendUnit(au, rng, 0x65, 250000);
  } else {
    AppendUnit(au, rng, 0x41, 40000);
  }
  return au;
}

void BM_PayloadAndMarshal(benchmark::State& state) {
  Bytes au = AccessUnit(state.range(0) == 1);
  H264Payloader payloader(1188);
  RtpHeader header;
  header.ssrc = 0x1234;
  header.payload_type = 102;
  (void)header.SetExtension(3, Bytes{0, 0});
  Bytes buf(1500);
  size_t wire = 0;
  for (auto _ : state) {
    payloader.Payload(au, [&](std::span<const uint8_t> payload, bool marker) {
      header.marker = marker;
      ++header.sequence_number;
      auto n = MarshalRtp(header, payload, buf);
      wire += *n;
      benchmark::DoNotOptimize(buf.data());
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
  state.counters["wire_bytes_per_au"] = double(wire) / double(state.iterations());
}
BENCHMARK(BM_PayloadAndMarshal)->Arg(1)->Arg(0)->ArgNames({"key"});

// The Annex B scan alone (the payloader's and frame sealing's first pass): a key frame.
void BM_FindStartCodes(benchmark::State& state) {
  Bytes au = AccessUnit(true);
  for (auto _ : state) {
    size_t units = 0;
    for (size_t p = FindStartCode(au, 0); p < au.size(); p = FindStartCode(au, p + 3)) ++units;
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
}
BENCHMARK(BM_FindStartCodes);

void BM_Depayload(benchmark::State& state) {
  Bytes au = AccessUnit(state.range(0) == 1);
  H264Payloader payloader(1188);
  auto payloads = payloader.Payload(au);
  std::vector<std::span<const uint8_t>> spans(payloads.begin(), payloads.end());
  Bytes out;  // reused, as a viewer does
  for (auto _ : state) {
    out.clear();
    auto s = DepacketizeH264(spans, out);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
}
BENCHMARK(BM_Depayload)->Arg(1)->Arg(0)->ArgNames({"key"});

void BM_RtpParse(benchmark::State& state) {
  RtpPacket p;
  p.header.ssrc = 0x1234;
  p.header.payload_type = 102;
  (void)p.header.SetExtension(3, Bytes{0, 7});
  (void)p.header.SetExtension(4, Bytes{'1'});
  p.payload.assign(1188, 0x5A);
  Bytes wire = *p.Marshal();
  for (auto _ : state) {
    auto parsed = RtpPacket::Parse(wire);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_RtpParse);

void BM_RtpHeaderParse(benchmark::State& state) {
  RtpPacket p;
  (void)p.header.SetExtension(3, Bytes{0, 7});
  p.payload.assign(1188, 0x5A);
  Bytes wire = *p.Marshal();
  for (auto _ : state) {
    size_t size = 0;
    auto h = RtpHeader::Parse(wire, &size);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RtpHeaderParse);

void BM_RtcpParse(benchmark::State& state) {
  // A receiver report and the transport-wide feedback of 100 packets with some losses.
  std::vector<TwccArrival> arrivals;
  for (int i = 0; i < 100; ++i) arrivals.push_back({i % 17 != 0, i % 29 == 0 ? 900 : 4});
  ReceiverReport rr;
  rr.ssrc = 1;
  rr.reports.push_back({0x1234, 3, 10, 70000, 20, 0, 0});
  std::vector<RtcpPacket> packets = {rr, *BuildTwccFeedback(1, 0x1234, 500, 100, 3, arrivals)};
  Bytes wire = *MarshalRtcp(packets);
  for (auto _ : state) {
    auto parsed = ParseRtcp(wire);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_RtcpParse);

std::string ChromiumOffer() {
  const char* root = std::getenv("ORVY_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ORVY_SOURCE_DIR_DEFAULT) + "/tests/rtc/fixtures/chromium_offer.sdp");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void BM_SdpParseAndAnswer(benchmark::State& state) {
  std::string offer = ChromiumOffer();
  if (offer.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  MediaRegistry registry;
  (void)registry.RegisterDefaultCodecs();
  (void)registry.RegisterHeaderExtension(MediaKind::video, kTransportCcUri);
  LocalTransport local;
  local.ice_ufrag = "abcd";
  local.ice_pwd = "abcdefghijklmnopqrstuv";
  local.fingerprint = *Fingerprint::Parse("sha-256 AA:BB");
  for (auto _ : state) {
    auto d = SessionDescription::Parse(offer);
    auto a = BuildAnswer(*d, registry, local, {}, 1, 1);
    std::string text = a->sdp.ToString();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SdpParseAndAnswer);

}  // namespace
}  // namespace orvy::rtc

BENCHMARK_MAIN();
