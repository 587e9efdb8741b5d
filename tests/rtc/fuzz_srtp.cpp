// SRTP and SRTCP as the secure transport meets them, two ways per input:
//  - the bytes as a datagram from the network: told apart by their first bytes, then
//    checked with a fixed key. Nothing may crash, and what passes must come out no
//    longer than it went in. Random bytes almost never carry a valid tag, so this stops
//    at the tag;
//  - the bytes as a clear packet of ours: sealed by a sending session, so that the
//    receiving one gets past the tag and reads the header, extensions and payload the
//    fuzzer chose. It must come back byte for byte; the same datagram again, or with one
//    bit flipped, must be refused.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/dtls_srtp_demux.h"
#include "rtc/srtp_session.h"

using namespace orvy::rtc;

namespace {

// The largest packet the transport seals or accepts.
constexpr size_t kMaxPacket = 1500;

SrtpMasterKey TestKey(uint8_t seed) {
  SrtpMasterKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + seed);
  return key;
}

std::unique_ptr<SrtpSession> Session(SrtpSession::Direction direction, SrtpProfile profile) {
  // Sessions are then quick to make: fresh ones for every input, so that a finding
  // replays alone.
  static const bool ready = PrepareSrtp().ok();
  if (!ready) std::abort();
  auto made = SrtpSession::Create(direction, profile, TestKey(7));
  if (!made.ok()) std::abort();
  return std::move(*made);
}

void AsReceived(const uint8_t* data, size_t size) {
  static SrtpSession* inbound = [] {
    return SrtpSession::Create(SrtpSession::Direction::inbound, SrtpProfile::aes128_cm_sha1_80, TestKey(1))
        ->release();
  }();
  DatagramKind kind = ClassifyDatagram({data, size});
  if (kind != DatagramKind::rtp && kind != DatagramKind::rtcp) return;
  std::vector<uint8_t> buffer(data, data + size);
  auto plain = kind == DatagramKind::rtcp ? inbound->UnprotectRtcp(buffer, size) : inbound->UnprotectRtp(buffer, size);
  if (plain.ok() && *plain > size) std::abort();
}

void Sealed(const uint8_t* data, size_t size, SrtpProfile profile) {
  // The receiver picks SRTP or SRTCP by the header, which travels in the clear.
  DatagramKind kind = ClassifyDatagram({data, size});
  if ((kind != DatagramKind::rtp && kind != DatagramKind::rtcp) || size > kMaxPacket) return;
  bool rtcp = kind == DatagramKind::rtcp;
  size_t h = 0;
  for (size_t i = 0; i < size; ++i) h = h * 31 + data[i];
  auto out = Session(SrtpSession::Direction::outbound, profile);
  auto in = Session(SrtpSession::Direction::inbound, profile);

  std::vector<uint8_t> sealed(size + kSrtpTrailerRoom);
  std::memcpy(sealed.data(), data, size);
  auto length = rtcp ? out->ProtectRtcp(sealed, size) : out->ProtectRtp(sealed, size);
  if (!length.ok()) return;  // not a packet we could send
  sealed.resize(*length);
  if (ClassifyDatagram(sealed) != kind) std::abort();
  auto open = [&](std::vector<uint8_t> datagram) -> std::optional<std::vector<uint8_t>> {
    size_t n = datagram.size();
    auto plain = rtcp ? in->UnprotectRtcp(datagram, n) : in->UnprotectRtp(datagram, n);
    if (!plain.ok()) return std::nullopt;
    datagram.resize(*plain);
    return datagram;
  };

  // One flipped bit, somewhere the input decides. A 32-bit tag may match a forgery once
  // in 2^32: only the 80-bit tags are held to it.
  if (rtcp || profile == SrtpProfile::aes128_cm_sha1_80) {
    std::vector<uint8_t> forged = sealed;
    size_t bit = h % (forged.size() * 8);
    forged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (open(forged)) std::abort();
  }
  auto plain = open(sealed);
  if (!plain || plain->size() != size || std::memcmp(plain->data(), data, size) != 0) std::abort();
  if (open(sealed)) std::abort();  // a replay
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AsReceived(data, size);
  Sealed(data, size, SrtpProfile::aes128_cm_sha1_80);
  Sealed(data, size, SrtpProfile::aes128_cm_sha1_32);
  return 0;
}
