// Datagrams from the network as the secure transport meets them: told apart by their
// first bytes, then SRTP or SRTCP checked with a fixed key. Nothing may crash, and what
// passes must come out no longer than it went in.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/dtls_srtp_demux.h"
#include "rtc/srtp_session.h"

using namespace orvy::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SrtpSession* inbound = [] {
    SrtpMasterKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
    return SrtpSession::Create(SrtpSession::Direction::inbound, SrtpProfile::aes128_cm_sha1_80, key)->release();
  }();
  DatagramKind kind = ClassifyDatagram({data, size});
  if (kind != DatagramKind::rtp && kind != DatagramKind::rtcp) return 0;
  std::vector<uint8_t> buffer(data, data + size);
  auto plain = kind == DatagramKind::rtcp ? inbound->UnprotectRtcp(buffer, size) : inbound->UnprotectRtp(buffer, size);
  if (plain.ok() && *plain > size) std::abort();
  return 0;
}
