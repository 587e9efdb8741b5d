// Drives a whole estimator from fuzz input: video and audio packets through its writers
// (new ones, repeats, key frames, parity), pacer passes, raw RTCP datagrams through the
// real parser into WriteRTCP, clock jumps, Reset, probes and snapshots. Under
// ASan/UBSan: no crash, no undefined conversion, and the snapshot stays sane.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_reader.h"
#include "internal/bwe/estimator.h"
#include "rtc/rtcp.h"
#include "sim/stack_double.h"

using namespace orvy;
using namespace orvy::bwe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in{data, size};
  LocalTime now(std::chrono::seconds(1000));
  const Config c = sim::SystemConfig([&now] { return now; });
  auto est = *New(c);
  auto stamper = std::make_shared<sim::Stamper>(3, [](const rtc::RtpHeader&, std::span<const uint8_t> p) {
    return Result<size_t>(p.size());
  });
  auto video = est->AddStream({"video/H264", 1, {{std::string(kTransportWideUri), 3}}}, stamper);
  auto audio = est->AddStream({"audio/opus", 2, {{std::string(kTransportWideUri), 3}}}, stamper);
  uint16_t seq = 0;

  while (in.n > 0) {
    switch (in.u8() % 8) {
      case 0:
      case 1: {
        rtc::RtpHeader h;
        h.ssrc = in.u8() & 3;
        uint8_t back = in.u8();
        h.sequence_number = back < 200 ? seq++ : uint16_t(seq - (back - 200));
        h.payload_type = in.u8() & 1 ? 118 : 102;
        h.timestamp = in.u8() * 3000u;
        std::vector<uint8_t> payload(size_t(in.u8()) * 5 + 1, 0);
        payload[0] = in.u8();
        (void)(in.u8() & 1 ? audio : video)->Write(h, payload, {});
        break;
      }
      case 2:
        if (auto pause = est->Pace(now)) now += *pause;
        break;
      case 3: {
        size_t len = std::min<size_t>(in.u8(), in.n) & ~size_t{3};
        std::vector<uint8_t> pkt = {0x8F, 205, 0, uint8_t(len / 4)};
        pkt.insert(pkt.end(), in.p, in.p + len);
        in.p += len;
        in.n -= len;
        auto packets = rtc::ParseRtcp(pkt);
        if (packets.ok()) (void)est->WriteRTCP(*packets);
        break;
      }
      case 4:
        now += std::chrono::microseconds(int64_t{in.u16()} * 50);
        break;
      case 5:
        est->Reset(int64_t{in.u16()} * 1000);
        break;
      case 6:
        (void)(in.u8() & 1 ? est->ProbeLong(std::chrono::milliseconds(in.u8())) : est->Probe(std::chrono::milliseconds(in.u8())));
        break;
      default: {
        bwe::Snapshot s = est->Snapshot();
        if (s.Target < 0 || s.Target > c.Max || s.RTT < Duration::zero() || s.Loss < 0 || s.Loss > 1) std::abort();
        (void)est->GetStats();
        break;
      }
    }
  }
  (void)est->Close();
  return 0;
}
