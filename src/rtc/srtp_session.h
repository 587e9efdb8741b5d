// SRTP and SRTCP (libsrtp2) for one direction of one connection.
//
// Only the AES counter-mode profiles are offered: a NACK resend goes out again on the
// same SSRC and sequence number (with a new transport-wide number in its header
// extension), which under an AEAD-GCM profile would reuse a nonce over different
// data. Counter mode with HMAC tolerates the repeat (allow_repeat_tx).
//
// Thread rules: a libsrtp session is not thread-safe, so each SrtpSession serialises
// its calls with its own mutex; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "common/result.h"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace orvy::rtc {

enum class SrtpProfile : uint16_t {
  aes128_cm_sha1_80 = 0x0001,  // the DTLS-SRTP protection profile numbers
  aes128_cm_sha1_32 = 0x0002,
};
std::string_view SrtpProfileName(SrtpProfile profile);

// Master key (16 bytes) followed by master salt (14 bytes).
using SrtpMasterKey = std::array<uint8_t, 30>;
inline constexpr size_t kSrtpKeyingMaterial = 60;  // what DTLS exports for both sides

struct SrtpKeys {
  SrtpProfile profile;
  SrtpMasterKey local;   // protects what we send
  SrtpMasterKey remote;  // checks what we receive
};

// Splits the keying material exported by DTLS ("EXTRACTOR-dtls_srtp", 60 bytes) in its
// RFC 5764 layout: client key, server key, client salt, server salt.
Result<SrtpKeys> SrtpKeysFromMaterial(SrtpProfile profile, std::span<const uint8_t> material,
                                      bool we_are_client);

// Readies libsrtp for the process. Its first use initialises the crypto library under
// it, self-tests included (a quarter second, many seconds on a loaded machine), and that
// library is set up again whenever no session is left. Done here once, on the caller's
// thread, neither happens again where sessions are made: on the loop that answers the
// network, whose ICE checks would go unanswered meanwhile.
Status PrepareSrtp();

inline constexpr unsigned long kReplayWindow = 4096;
// Room a buffer needs beyond the packet for Protect (SRTCP adds its index too).
inline constexpr size_t kSrtpTrailerRoom = 148;

class SrtpSession {
 public:
  enum class Direction { outbound, inbound };
  static Result<std::unique_ptr<SrtpSession>> Create(Direction direction, SrtpProfile profile,
                                                     const SrtpMasterKey& key,
                                                     unsigned long replay_window = kReplayWindow);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: `buffer` holds the packet in its first `length` bytes; Protect needs
  // kSrtpTrailerRoom bytes more. Each returns the new length.
  Result<size_t> ProtectRtp(std::span<uint8_t> buffer, size_t length);
  Result<size_t> ProtectRtcp(std::span<uint8_t> buffer, size_t length);
  Result<size_t> UnprotectRtp(std::span<uint8_t> buffer, size_t length);
  Result<size_t> UnprotectRtcp(std::span<uint8_t> buffer, size_t length);

 private:
  explicit SrtpSession(srtp_ctx_t* ctx) : ctx_(ctx) {}
  enum class Op { protect_rtp, protect_rtcp, unprotect_rtp, unprotect_rtcp };
  Result<size_t> Run(Op op, std::span<uint8_t> buffer, size_t length);

  std::mutex mu_;  // guards ctx_'s state
  srtp_ctx_t* ctx_;
};

}  // namespace orvy::rtc
