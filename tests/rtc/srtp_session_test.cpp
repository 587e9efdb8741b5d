/*
 * Checks SRTP key derivation and the sessions that protect and unprotect RTP and RTCP packets.
 * Both ends take their keys from the same fixed keying material, as a client and a server would
 * after one handshake. Packets are sealed by an outbound session and opened by the matching
 * inbound one, through two helpers that work on copies. Inbound sessions remember what they have
 * accepted, so the order of the Unprotect calls within a test is part of what it checks.
 */
#include "rtc/srtp_session.h"

#include <gtest/gtest.h>

#include <numeric>

#include "rtc/srtp_packets.h"

namespace orvy::rtc {
namespace {

using test::MakeReceiverReport;
using test::MakeRtp;

// Each byte is its offset plus one, so a value found in a derived key shows which offset it was
// copied from.
std::vector<uint8_t> Material() {
  std::vector<uint8_t> m(kSrtpKeyingMaterial);
  std::iota(m.begin(), m.end(), uint8_t{1});
  return m;
}

// A client and a server end made from one exported secret, as DTLS leaves them.
struct Ends {
  // client_out pairs with server_in, and server_out with client_in. Each pair shares one key, and
  // the two pairs use different keys.
  std::unique_ptr<SrtpSession> client_out, server_in, server_out, client_in;
};

// The last argument of SrtpKeysFromMaterial picks the role, which swaps local and remote. An
// outbound session takes its own end's local key, and the inbound session facing it takes the
// other end's remote key. The returned values must follow the order of the fields in Ends.
Ends MakeEnds(SrtpProfile profile) {
  auto client = SrtpKeysFromMaterial(profile, Material(), true);
  auto server = SrtpKeysFromMaterial(profile, Material(), false);
  EXPECT_TRUE(client.ok() && server.ok());
  using D = SrtpSession::Direction;
  return {std::move(*SrtpSession::Create(D::outbound, profile, client->local)),
          std::move(*SrtpSession::Create(D::inbound, profile, server->remote)),
          std::move(*SrtpSession::Create(D::outbound, profile, server->local)),
          std::move(*SrtpSession::Create(D::inbound, profile, client->remote))};
}

// Protects a copy; the buffer keeps room for the trailer.
std::vector<uint8_t> Protect(SrtpSession& s, std::vector<uint8_t> packet, bool rtcp = false) {
  // The plain length is kept before the buffer grows, because the session needs both: n says where
  // the packet ends, and the extra room takes the tag. The call returns the sealed length, and a
  // failure leaves an empty packet.
  size_t n = packet.size();
  packet.resize(n + kSrtpTrailerRoom);
  auto sealed = rtcp ? s.ProtectRtcp(packet, n) : s.ProtectRtp(packet, n);
  EXPECT_TRUE(sealed.ok()) << (sealed.ok() ? "" : sealed.error().text());
  packet.resize(sealed.ok() ? *sealed : 0);
  return packet;
}

// The packet is taken by value because it is decrypted in place; the caller's sealed bytes stay
// intact and can be sent again as a replay.
Result<std::vector<uint8_t>> Unprotect(SrtpSession& s, std::vector<uint8_t> packet, bool rtcp = false) {
  auto plain = rtcp ? s.UnprotectRtcp(packet, packet.size()) : s.UnprotectRtp(packet, packet.size());
  if (!plain.ok()) return plain.error();
  packet.resize(*plain);
  return packet;
}

TEST(SrtpKeys, Rfc5764Layout) {
  auto client = SrtpKeysFromMaterial(SrtpProfile::aes128_cm_sha1_80, Material(), true);
  ASSERT_TRUE(client.ok());
  // client key = bytes 1..16, client salt = bytes 33..46; server key 17..32, salt 47..60.
  EXPECT_EQ(client->local[0], 1);
  EXPECT_EQ(client->local[15], 16);
  EXPECT_EQ(client->local[16], 33);
  EXPECT_EQ(client->local[29], 46);
  EXPECT_EQ(client->remote[0], 17);
  EXPECT_EQ(client->remote[16], 47);
  EXPECT_EQ(client->remote[29], 60);
  auto server = SrtpKeysFromMaterial(SrtpProfile::aes128_cm_sha1_80, Material(), false);
  EXPECT_EQ(server->local, client->remote);
  EXPECT_EQ(server->remote, client->local);
  // Two 16-byte keys and two 14-byte salts need 60 bytes, so 59 is one too few.
  EXPECT_FALSE(SrtpKeysFromMaterial(SrtpProfile::aes128_cm_sha1_80, std::vector<uint8_t>(59), true).ok());
}

TEST(SrtpSession, RoundTripsBothProfilesAndBothDirections) {
  struct Case {
    SrtpProfile profile;
    size_t rtp_tag;
  };
  for (Case c : {Case{SrtpProfile::aes128_cm_sha1_80, 10}, Case{SrtpProfile::aes128_cm_sha1_32, 4}}) {
    SCOPED_TRACE(std::string(SrtpProfileName(c.profile)));
    Ends e = MakeEnds(c.profile);
    auto rtp = MakeRtp(1);
    auto sealed = Protect(*e.client_out, rtp);
    EXPECT_EQ(sealed.size(), rtp.size() + c.rtp_tag);
    // The first 12 bytes are the RTP header, which stays readable. The 8 bytes after it are
    // payload and must have changed.
    EXPECT_NE(std::vector<uint8_t>(sealed.begin() + 12, sealed.begin() + 20),
              std::vector<uint8_t>(rtp.begin() + 12, rtp.begin() + 20));
    EXPECT_EQ(*Unprotect(*e.server_in, sealed), rtp);
    // The server's way back uses the other key.
    auto back = Protect(*e.server_out, MakeRtp(9, 0xAABBCCDD));
    EXPECT_EQ(*Unprotect(*e.client_in, back), MakeRtp(9, 0xAABBCCDD));
    // The server's inbound session holds the client's key, so it refuses a packet sealed with the
    // server's own.
    EXPECT_FALSE(Unprotect(*e.server_in, Protect(*e.server_out, MakeRtp(10, 0xAABBCCDD))).ok());
    // SRTCP: an index and always the 80-bit tag.
    auto rr = MakeReceiverReport();
    auto sealed_rr = Protect(*e.client_out, rr, true);
    EXPECT_EQ(sealed_rr.size(), rr.size() + 4 + 10);
    EXPECT_EQ(*Unprotect(*e.server_in, sealed_rr, true), rr);
  }
}

TEST(SrtpSession, ReplayWindowOf4096) {
  Ends e = MakeEnds(SrtpProfile::aes128_cm_sha1_80);
  std::vector<std::vector<uint8_t>> sealed;
  // Everything is sealed in order up front, so the receiver can then be given packets in any
  // order.
  for (uint16_t seq = 0; seq <= 4300; ++seq) sealed.push_back(Protect(*e.client_out, MakeRtp(seq)));
  ASSERT_TRUE(Unprotect(*e.server_in, sealed[100]).ok());
  ASSERT_TRUE(Unprotect(*e.server_in, sealed[3100]).ok());
  auto replay = Unprotect(*e.server_in, sealed[3100]);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().text(), "srtp: unprotect: replayed packet");
  EXPECT_FALSE(Unprotect(*e.server_in, sealed[100]).ok());  // replayed too
  EXPECT_TRUE(Unprotect(*e.server_in, sealed[101]).ok());   // 2999 behind, never seen
  EXPECT_TRUE(Unprotect(*e.server_in, sealed[150]).ok());   // 2950 behind
  // Accepting 4300 moves the window forward. Packet 200 was never received, so it is refused for
  // its age and not as a replay.
  ASSERT_TRUE(Unprotect(*e.server_in, sealed[4300]).ok());
  EXPECT_TRUE(Unprotect(*e.server_in, sealed[1300]).ok());  // exactly 3000 behind
  auto old = Unprotect(*e.server_in, sealed[200]);          // 4100 behind: out of the window
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().text(), "srtp: unprotect: packet too old");
}

TEST(SrtpSession, ResendsOnTheSameSequenceAreAllowed) {
  Ends e = MakeEnds(SrtpProfile::aes128_cm_sha1_80);
  auto first = Protect(*e.client_out, MakeRtp(7));
  auto again = Protect(*e.client_out, MakeRtp(7));  // a NACK resend
  // The same key, sequence number and content give the same bytes, so a resend reveals nothing
  // new.
  EXPECT_EQ(first, again);
  EXPECT_TRUE(Unprotect(*e.server_in, first).ok());
}

TEST(SrtpSession, DamageAndForgeriesAreRejected) {
  Ends e = MakeEnds(SrtpProfile::aes128_cm_sha1_80);
  auto sealed = Protect(*e.client_out, MakeRtp(3));
  auto flipped = sealed;
  // Byte 20 lies in the payload, past the 12-byte header.
  flipped[20] ^= 1;
  auto bad = Unprotect(*e.server_in, flipped);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "srtp: unprotect: authentication failed");
  EXPECT_TRUE(Unprotect(*e.server_in, sealed).ok());  // the forgery did not burn the index
  // These cuts fall inside the header, right at its end and one byte beyond. None leaves room for
  // the 10-byte tag.
  for (size_t n : {0, 1, 11, 12, 13}) {
    EXPECT_FALSE(Unprotect(*e.server_in, std::vector<uint8_t>(sealed.begin(), sealed.begin() + n)).ok()) << n;
  }
  // Eight bytes hold only an RTCP header and sender SSRC, without the index and tag.
  EXPECT_FALSE(Unprotect(*e.server_in, std::vector<uint8_t>(8, 0x80), true).ok());
  std::vector<uint8_t> small(12);
  EXPECT_FALSE(e.client_out->ProtectRtp(small, 12).ok());  // no room for the tag
}

}  // namespace
}  // namespace orvy::rtc
