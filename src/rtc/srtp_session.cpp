/*
 * Turns the keys exported by DTLS into libsrtp sessions, and encrypts or decrypts packets in place
 * with them. SrtpKeysFromMaterial splits the material by role, Create builds one session for one
 * direction from one master key, and the four packet calls all go through Run, which checks the
 * buffer and holds the session's mutex. Creating a session initialises the library first if that
 * has not happened yet.
 */
#include "rtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <climits>
#include <cstring>

#include "common/text.h"

namespace orvy::rtc {

// SRTCP appends a 4-byte index besides the authentication tag. The header does not include
// libsrtp, so its constant is checked here against the library's own limit.
static_assert(kSrtpTrailerRoom >= SRTP_MAX_TRAILER_LEN + 4);

namespace {

Status InitOnce() {
  // A local static is initialised once, even when threads race for it. A failure is kept as well:
  // every later call returns the same error.
  static const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok) return Error(Sprintf("srtp: init failed (%d)", status));
  return Ok();
}

Error SrtpError(const char* what, srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_replay_fail: return Error(Sprintf("%s: replayed packet", what));
    case srtp_err_status_replay_old: return Error(Sprintf("%s: packet too old", what));
    case srtp_err_status_auth_fail: return Error(Sprintf("%s: authentication failed", what));
    case srtp_err_status_bad_param: return Error(Sprintf("%s: malformed packet", what));
    default: return Error(Sprintf("%s: error %d", what, static_cast<int>(status)));
  }
}

}  // namespace

std::string_view SrtpProfileName(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::aes128_cm_sha1_80: return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::aes128_cm_sha1_32: return "SRTP_AES128_CM_SHA1_32";
  }
  return "unknown";
}

Result<SrtpKeys> SrtpKeysFromMaterial(SrtpProfile profile, std::span<const uint8_t> material,
                                      bool we_are_client) {
  constexpr size_t kKey = 16, kSalt = 14;
  // Checked first because the copies below read up to byte 60.
  if (material.size() != kSrtpKeyingMaterial) {
    return Error(Sprintf("srtp: %zu bytes of keying material, want %zu", material.size(), kSrtpKeyingMaterial));
  }
  SrtpMasterKey client, server;
  // The keys lie at bytes 0 and 16, the salts at 32 and 46; each salt goes behind its own key.
  std::memcpy(client.data(), material.data(), kKey);
  std::memcpy(server.data(), material.data() + kKey, kKey);
  std::memcpy(client.data() + kKey, material.data() + 2 * kKey, kSalt);
  std::memcpy(server.data() + kKey, material.data() + 2 * kKey + kSalt, kSalt);
  // Each side sends with the key of its own role, so the server's local key is the client's remote
  // key.
  return we_are_client ? SrtpKeys{profile, client, server} : SrtpKeys{profile, server, client};
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(Direction direction, SrtpProfile profile,
                                                         const SrtpMasterKey& key, unsigned long replay_window) {
  ORVY_TRY(InitOnce());
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  switch (profile) {
    case SrtpProfile::aes128_cm_sha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      break;
    case SrtpProfile::aes128_cm_sha1_32:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
      break;
    default:
      return Error("srtp: unsupported profile");
  }
  // SRTCP keeps the 80-bit tag with either profile (RFC 5764 §4.1.2).
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // A wildcard policy: the session takes up each SSRC as it appears, with no registration. The
  // wildcard must match the direction, as it decides whether new streams protect or unprotect.
  policy.ssrc.type = direction == Direction::outbound ? ssrc_any_outbound : ssrc_any_inbound;
  SrtpMasterKey copy = key;  // libsrtp takes a non-const pointer
  // The pointer is needed only during srtp_create, which derives the session keys from it, so a
  // local copy will do.
  policy.key = copy.data();
  // A packet further than this behind the highest one received on its SSRC is refused as too old.
  policy.window_size = replay_window;
  // Without this, protecting a sequence number a second time would fail as a replay, and a NACK
  // resend does just that.
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  srtp_t ctx = nullptr;
  srtp_err_status_t status = srtp_create(&ctx, &policy);
  if (status != srtp_err_status_ok) return SrtpError("srtp: create", status);
  return std::unique_ptr<SrtpSession>(new SrtpSession(ctx));
}

Status PrepareSrtp() {
  // An idle session kept for the life of the process holds the crypto library open.
  static const Result<SrtpSession*> keeper = []() -> Result<SrtpSession*> {
    auto made = SrtpSession::Create(SrtpSession::Direction::inbound, SrtpProfile::aes128_cm_sha1_80, SrtpMasterKey{});
    if (!made.ok()) return made.error();
    // Released and never deleted, so the number of live sessions does not fall to zero.
    return made->release();
  }();
  if (!keeper.ok()) return keeper.error();
  return Ok();
}

SrtpSession::~SrtpSession() { srtp_dealloc(ctx_); }

Result<size_t> SrtpSession::Run(Op op, std::span<uint8_t> buffer, size_t length) {
  bool protect = op == Op::protect_rtp || op == Op::protect_rtcp;
  // Protecting appends to the packet: 1200 bytes need a buffer of 1348. Unprotecting only shrinks
  // it.
  size_t needed = length + (protect ? kSrtpTrailerRoom : 0);
  // `length` is also tested by itself, since a huge value could wrap `needed` round to a small
  // one. The last test keeps the cast to int in range.
  if (length > buffer.size() || needed > buffer.size() || length > INT_MAX / 2) {
    return Error("srtp: buffer too small");
  }
  // In and out: libsrtp reads the packet's length here and stores the new one.
  int len = static_cast<int>(length);
  srtp_err_status_t status = srtp_err_status_fail;
  std::lock_guard lock(mu_);
  switch (op) {
    case Op::protect_rtp: status = srtp_protect(ctx_, buffer.data(), &len); break;
    case Op::protect_rtcp: status = srtp_protect_rtcp(ctx_, buffer.data(), &len); break;
    case Op::unprotect_rtp: status = srtp_unprotect(ctx_, buffer.data(), &len); break;
    case Op::unprotect_rtcp: status = srtp_unprotect_rtcp(ctx_, buffer.data(), &len); break;
  }
  if (status != srtp_err_status_ok) {
    // Indexed by Op, so the order must follow that enum.
    static constexpr const char* kWhat[] = {"srtp: protect", "srtcp: protect", "srtp: unprotect",
                                            "srtcp: unprotect"};
    return SrtpError(kWhat[static_cast<int>(op)], status);
  }
  return static_cast<size_t>(len);
}

Result<size_t> SrtpSession::ProtectRtp(std::span<uint8_t> buffer, size_t length) {
  return Run(Op::protect_rtp, buffer, length);
}
Result<size_t> SrtpSession::ProtectRtcp(std::span<uint8_t> buffer, size_t length) {
  return Run(Op::protect_rtcp, buffer, length);
}
Result<size_t> SrtpSession::UnprotectRtp(std::span<uint8_t> buffer, size_t length) {
  return Run(Op::unprotect_rtp, buffer, length);
}
Result<size_t> SrtpSession::UnprotectRtcp(std::span<uint8_t> buffer, size_t length) {
  return Run(Op::unprotect_rtcp, buffer, length);
}

}  // namespace orvy::rtc
