// Fuzzes received video: scripted packet runs into a frame assembler and a viewer with a
// fake opener. Each 5-byte record is one packet: a signed step of the sequence number
// (scaled by the top bits of the flags byte for big jumps), a timestamp step, the flags
// (marker, payload kind, parity), and the time that passes before it. Held packets must
// stay bounded, and so must the bookkeeping; every handed-on unit is Annex B.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/video/frame_assembler.h"
#include "media/video/share_viewer.h"

namespace {

using namespace orvy::media;

std::vector<uint8_t> PayloadOf(int kind, uint8_t salt) {
  switch (kind) {
    case 0: return {0x67, 0x42, 0x00, 0x1f, salt};                          // SPS
    case 1: return {0x65, 0x88, salt};                                      // IDR slice
    case 2: return {0x41, 0x9a, salt};                                      // delta slice
    case 3: return {0x09, 0xf0};                                            // delimiter
    case 4: return {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, salt};  // SPS+PPS
    case 5: return {0x7c, uint8_t(0x80 | (salt & 0x45)), salt};             // FU-A pieces
    case 6: return {0x78, 0x00, salt, 0x65};                                // broken aggregate
    default: return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TimePoint now{};
  FrameAssembler assembler;
  ShareViewer viewer([&] { return now; },
                     ViewerCallbacks{
                         [](std::span<const uint8_t> au, bool) {
                           if (au.size() < 4 || au[0] || au[1] || au[2] || au[3] != 1) abort();
                         },
                         nullptr, nullptr,
                         [](std::span<const uint8_t> f) -> orvy::Result<std::vector<uint8_t>> {
                           if (f.size() % 7 == 0) return orvy::Error("bad trailer");
                           return std::vector<uint8_t>(f.begin(), f.end());
                         },
                     });
  viewer.setParity(118);
  uint16_t seq = 0;
  uint32_t ts = 0;
  bool want = true;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    const uint8_t* r = data + at;
    int step = int8_t(r[0]) * (1 << (r[2] >> 6) * 4);
    seq = uint16_t(seq + step);
    ts += r[1];
    now += std::chrono::milliseconds(r[4]);
    bool parity = r[2] & 0x20;
    orvy::rtc::RtpPacket p;
    p.header.sequence_number = seq;
    p.header.timestamp = ts;
    p.header.marker = r[2] & 1;
    p.header.payload_type = parity ? 118 : 96;
    p.payload = parity ? std::vector<uint8_t>(r + 3, r + 5) : PayloadOf((r[2] >> 1) & 7, r[3]);
    viewer.pushRTP(p);
    if (r[2] & 0x10) viewer.expire();
    assembler.setWantKey(want);
    Assembled out = assembler.push(std::move(p), now);
    if (out.flags & 3) want = true;
    if (!out.frames.empty()) want = false;
    if (assembler.held() > FrameAssembler::kHeld) abort();
    if (assembler.booked() > 4 * assembler.held() + 4) abort();
  }
  return 0;
}
