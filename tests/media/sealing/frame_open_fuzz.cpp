// Fuzzes the opening of received frames, which arrive from the network. The first byte
// picks what the rest is:
//   0: a received frame, opened as it is;
//   1: an H.264 access unit: its one-pass preparation must agree with the step-by-step
//      functions, and the start-code check of sealing with the scan of the whole sealed
//      frame; sealed, it must pass the RTP payloader and depacketiser byte for byte and
//      open to its normalised form;
//   2: a frame sealed whole with one byte then changed: it must not open.
// Anything else is a received frame for the war-cry and plain paths.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "media/sealing/frame_crypt.h"
#include "media/sealing/h264_clear.h"
#include "media/sealing/sealed_frame.h"
#include "rtc/h264_depacketizer.h"
#include "rtc/h264_payloader.h"

namespace {

using orvy::media::FrameCodec;
using orvy::media::FrameCrypt;
using orvy::media::FrameKey;
using orvy::media::TimePoint;

FrameKey Key(uint8_t b) {
  FrameKey k;
  k.fill(b);
  return k;
}

TimePoint FixedNow() { return TimePoint{} + std::chrono::hours(1); }

struct Peers {
  Peers() : sender(FixedNow), receiver(FixedNow), plain(FixedNow) {
    std::map<uint32_t, FrameKey> keys = {{0, Key(1)}, {1, Key(2)}, {2, Key(3)}};
    sender.SetKeys(1, 1, keys);
    receiver.SetKeys(1, 2, keys);
    receiver.SetKeys(0, 2, keys);
    receiver.SetWarCryKey(3, 1, "leader", std::vector<uint8_t>(16, 9));
    plain.SetPlain(true);
  }
  FrameCrypt sender, receiver, plain;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peers peers;
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      (void)peers.receiver.OpenFrom(rest);
      break;
    case 1: {
      // The one-pass preparation agrees with the functions it stands for.
      auto prepared = orvy::media::PrepareH264(rest);
      Check(prepared.ranges == orvy::media::H264Clear(prepared.normalized));
      Check(prepared.start_codes ==
            orvy::media::AllowedStartCodes(prepared.normalized, prepared.ranges));
      {
        static const orvy::media::FrameCipher cipher(Key(4));
        orvy::media::SealedHeader head{static_cast<uint32_t>(size), 0, 0, prepared.ranges};
        auto built = orvy::media::BuildSealed(cipher, head, prepared.normalized);
        Check(!built.ok() || orvy::media::OnlyClearStartCodes(*built, prepared.ranges) ==
                                 orvy::media::StartCodesOnly(*built, prepared.start_codes));
      }
      std::vector<uint8_t> sealed = peers.sender.Seal(FrameCodec::h264, rest);
      if (sealed.empty()) break;  // too many ranges or start codes that would not go away
      // Through the RTP payloader and depacketiser, byte for byte. RTP carries unit types
      // 1 to 23 only, and the payloader holds parameter sets for the unit after them, so
      // the access unit must end in another unit (as every encoder's do).
      auto units = orvy::media::SplitNALs(prepared.normalized);
      bool sendable = !units.empty();
      for (auto unit : units) {
        int type = unit[0] & 0x1F;
        sendable = sendable && type >= 1 && type <= 23;
      }
      int last_type = units.empty() ? 0 : units.back()[0] & 0x1F;
      if (sendable && last_type != 7 && last_type != 8) {
        orvy::rtc::H264Payloader payloader(1188);
        std::vector<std::vector<uint8_t>> payloads = payloader.Payload(sealed);
        std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
        auto rebuilt = orvy::rtc::DepacketizeH264(views);
        Check(rebuilt.ok() && *rebuilt == sealed);
      }
      auto opened = peers.receiver.Open(sealed);
      Check(opened.ok() && *opened == orvy::media::NormalizeH264(rest));
      break;
    }
    case 2: {
      if (rest.size() < 2) break;
      size_t at = (size_t{rest[0]} << 8 | rest[1]);
      std::vector<uint8_t> sealed = peers.sender.Seal(FrameCodec::whole, rest.subspan(2));
      Check(!sealed.empty());
      sealed[at % sealed.size()] ^= static_cast<uint8_t>(1 + rest[0] % 255);
      Check(!peers.receiver.OpenFrom(sealed).ok());
      break;
    }
    default: {
      auto opened = peers.plain.OpenFrom(rest);
      Check(opened.ok() && opened->frame == std::vector<uint8_t>(rest.begin(), rest.end()));
      (void)peers.receiver.OpenFrom(rest);
      break;
    }
  }
  return 0;
}
