// Feeds the decoder what a hostile peer could send: raw parity and media packets, and
// groups made by the real encoder that are then tampered with, lost and reordered, so
// that the rebuild paths are reached too. The decoder must neither crash nor exceed its
// bounds; as long as only untouched groups arrived, every rebuilt packet must be exact.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "fec_test_util.h"
#include "internal/fec/encoder.h"

using namespace orvy::fec;

namespace {

#define Check(cond)                                \
  do {                                             \
    if (!(cond)) {                                 \
      std::fprintf(stderr, "failed: %s\n", #cond); \
      std::abort();                                \
    }                                              \
  } while (0)

void CheckBounds(const Decoder& dec) {
  Check(DecoderProbe::Open(dec) <= 64);
  Check(DecoderProbe::ParityBytes(dec) <= size_t(4) << 20);
  Check(DecoderProbe::ParityBytes(dec) == DecoderProbe::HeldParity(dec));
  Check(DecoderProbe::GaveUp(dec) <= 2048 + 256 + 1);
  Check(DecoderProbe::Media(dec) <= 2048 + 256 + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Decoder dec;
  Encoder enc;
  uint16_t next = in.ConsumeIntegral<uint16_t>();
  // Raw packets, tampering and jumps back in the numbering can all make later rebuilds
  // differ from what was sent, rightly so; until one happens rebuilds must be exact.
  bool trusted = true;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {  // raw parity packet
        uint16_t seq = in.ConsumeIntegral<uint16_t>();
        auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 400));
        dec.Parity(seq, SharedBytes(std::move(bytes)));
        trusted = false;
        break;
      }
      case 1: {  // raw media packet
        uint16_t seq = in.ConsumeIntegral<uint16_t>();
        auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
        dec.Media(MakePacket(seq, std::move(bytes), in.ConsumeIntegral<uint32_t>()));
        trusted = false;
        break;
      }
      case 2: {  // an encoded group, maybe tampered with, with losses and reordering
        int n = in.ConsumeIntegralInRange<int>(1, 40);
        int k = in.ConsumeIntegralInRange<int>(1, 16);
        std::vector<Packet> media;
        for (int i = 0; i < n; ++i) {
          if (in.ConsumeBool()) ++next;  // a gap
          auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
          media.push_back(MakePacket(next++, std::move(bytes), i, in.ConsumeBool()));
          enc.Add(media.back());
        }
        auto parity = enc.Flush(k);
        uint16_t pseq = next;
        next = uint16_t(next + parity.size());
        if (in.ConsumeBool() && !parity.empty()) {
          trusted = false;
          auto& victim = parity[in.ConsumeIntegralInRange<size_t>(0, parity.size() - 1)];
          victim[in.ConsumeIntegralInRange<size_t>(0, victim.size() - 1)] ^=
              in.ConsumeIntegralInRange<uint8_t>(1, 255);
        }
        std::map<uint16_t, const Packet*> sent;
        for (auto& p : media) sent[p.seq] = &p;
        bool parity_first = in.ConsumeBool();
        auto send_parity = [&] {
          for (size_t j = 0; j < parity.size(); ++j) {
            if (in.ConsumeBool()) continue;  // lost
            auto r = dec.Parity(uint16_t(pseq + j), SharedBytes(parity[j]));
            for (auto& p : r.rebuilt) {
              if (trusted && sent.count(p.seq)) Check(SamePacket(p, *sent[p.seq]));
            }
          }
        };
        if (parity_first) send_parity();
        for (auto& p : media) {
          if (in.ConsumeBool()) continue;  // lost
          for (auto& r : dec.Media(p)) {
            if (trusted && sent.count(r.seq)) Check(SamePacket(r, *sent[r.seq]));
          }
        }
        if (!parity_first) send_parity();
        break;
      }
      case 3:
        dec.Kind(in.ConsumeIntegral<uint16_t>());
        dec.Has(in.ConsumeIntegral<uint16_t>());
        break;
      case 4:
        dec.LostParity();
        break;
      case 5:
        next = uint16_t(next + in.ConsumeIntegral<uint16_t>());
        trusted = false;
        break;
    }
    CheckBounds(dec);
  }
  return 0;
}
