/*
 * Runs two DTLS-SRTP transports against each other over loopback and checks the handshake, media,
 * failure and closing. The test thread starts both ends and sends; the handlers run on the loop
 * thread and put what they see in each Peer's recorders, which the tests poll. Each end must be
 * started with the other's ICE parameters and fingerprint before candidates are exchanged.
 */
#include "rtc/dtls_srtp_transport.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "rtc/loopback.h"
#include "rtc/srtp_packets.h"

namespace orvy::rtc {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// One end and what its handlers saw; the transport is closed before the recorders go.
struct Peer {
  ~Peer() {
    // The pointer is null until Make has stored a transport.
    if (t) t->Close();
  }
  std::shared_ptr<DtlsSrtpTransport> t;
  std::shared_ptr<LossyLink> tap = std::make_shared<LossyLink>(7);
  Recorder<IceState> ice;
  Recorder<DtlsState> dtls;
  Recorder<std::string> reasons;
  Recorder<Packet> rtp, rtcp;
  // Atomic because the test thread sets it while the loop thread's handler reads it.
  std::atomic<bool> close_on_rtp{false};
};

Fingerprint FingerprintOf(const DtlsSrtpTransport& t) {
  return {"sha-256", *ParseFingerprint(t.local_fingerprint())};
}

class DtlsSrtpPairTest : public ::testing::Test {
 protected:
  // The handlers keep a reference to p, so a Peer must stay at one address while its transport can
  // still call them; the fixture holds each by pointer for that.
  void Make(Peer& p) {
    IceTransport::Options ice;
    ice.local_addresses = {"127.0.0.1"};
    ice.allow_loopback = true;
    ice.tap = p.tap;
    auto made = DtlsSrtpTransport::Create(
        loop_, ice,
        DtlsSrtpTransport::Handlers{
            .on_candidate = nullptr,
            .on_ice_state = [&p](IceState s) { p.ice.Add(s); },
            .on_dtls_state =
                [&p](DtlsState s, const std::optional<Error>& reason) {
                  // The reason first: a test that sees the state sees why.
                  if (reason) p.reasons.Add(reason->text());
                  p.dtls.Add(s);
                },
            .on_rtp =
                [&p](std::span<const uint8_t> d) {
                  // Closed before the packet is recorded: a test that sees the packet
                  // sees the transport closed.
                  if (p.close_on_rtp) p.t->Close();
                  // The span doesn't own its bytes, so the packet is copied before the handler
                  // returns.
                  p.rtp.Add(Packet(d.begin(), d.end()));
                },
            .on_rtcp = [&p](std::span<const uint8_t> d) { p.rtcp.Add(Packet(d.begin(), d.end())); },
        });
    ASSERT_TRUE(made.ok()) << made.error().text();
    p.t = *made;
  }

  // a plays the offerer's part in ICE (controlling), b ours; `a_role` is a's DTLS role.
  void Connect(DtlsRole a_role, Fingerprint a_expects, Fingerprint b_expects) {
    // One end must be the DTLS client and the other the server, whichever end controls ICE.
    DtlsRole b_role = a_role == DtlsRole::client ? DtlsRole::server : DtlsRole::client;
    // Each end gets the other's ICE parameters but its own role, and the fingerprint it should
    // demand of the other's certificate.
    ASSERT_TRUE(a_->t->Start({b_->t->local_ice(), true, a_role, a_expects}).ok());
    ASSERT_TRUE(b_->t->Start({a_->t->local_ice(), false, b_role, b_expects}).ok());
    a_->t->BeginTrickle();
    b_->t->BeginTrickle();
    for (const auto& c : b_->t->local_candidates()) ASSERT_TRUE(a_->t->AddRemoteCandidate(c).ok());
    for (const auto& c : a_->t->local_candidates()) ASSERT_TRUE(b_->t->AddRemoteCandidate(c).ok());
  }
  // The usual case: each end expects the fingerprint the other really has.
  void Connect(DtlsRole a_role) { Connect(a_role, FingerprintOf(*b_->t), FingerprintOf(*a_->t)); }

  // Both ends are asked, since one can finish the handshake a moment before the other.
  bool BothConnected() {
    return WaitUntil([&] {
      return a_->t->dtls_state() == DtlsState::connected && b_->t->dtls_state() == DtlsState::connected;
    }, 60s);
  }

  // Added to a failed check, it tells whether ICE, DTLS or the media keys held things up.
  std::string Describe() const {
    std::string out;
    for (const Peer* p : {a_.get(), b_.get()}) {
      auto c = p->t->counts();
      out += Sprintf("[ice %s dtls %s rtp_in %llu before_keys %llu refused %llu] ",
                     std::string(IceStateName(p->t->ice_state())).c_str(),
                     std::string(DtlsStateName(p->t->dtls_state())).c_str(),
                     static_cast<unsigned long long>(c.rtp_in), static_cast<unsigned long long>(c.before_keys),
                     static_cast<unsigned long long>(c.refused));
    }
    return out;
  }

  void SetUp() override {
    Make(*a_);
    Make(*b_);
  }
  // Gives a test that loops over cases two new transports with empty recorders. The old ones are
  // closed before their Peers are destroyed; the loop is kept.
  void Renew() {
    TearDown();
    a_ = std::make_unique<Peer>();
    b_ = std::make_unique<Peer>();
    SetUp();
  }
  void TearDown() override {
    // The Peer's destructor closes the transport again, which relies on Close being harmless the
    // second time.
    a_->t->Close();
    b_->t->Close();
  }

  // Declared before the peers and so destroyed after them: the loop outlasts both transports.
  std::shared_ptr<GlibLoop> loop_ = GlibLoop::Start("dtls-test");
  std::unique_ptr<Peer> a_ = std::make_unique<Peer>(), b_ = std::make_unique<Peer>();
};

TEST_F(DtlsSrtpPairTest, CarriesMediaBothWaysInEitherRole) {
  for (DtlsRole role : {DtlsRole::client, DtlsRole::server}) {
    SCOPED_TRACE(role == DtlsRole::client ? "a is the client" : "a is the server");
    // The first round uses the pair that SetUp made; the second needs a new one, as the first is
    // already connected.
    if (role == DtlsRole::server) {
      Renew();
    }
    Status early = a_->t->SendRtp(MakeRtp(1));
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().text(), "srtp: not connected");
    EXPECT_EQ(a_->t->local_fingerprint().size(), 95u);

    Connect(role);
    ASSERT_TRUE(BothConnected()) << Describe();
    EXPECT_EQ(a_->t->srtp_profile(), SrtpProfile::aes128_cm_sha1_80);
    EXPECT_EQ(b_->t->srtp_profile(), SrtpProfile::aes128_cm_sha1_80);
    // The handlers run on the loop thread: what they saw is checked once it has come.
    ASSERT_TRUE(WaitUntil([&] { return a_->dtls.Contains(DtlsState::connected); }));
    // The whole list is compared, so a repeated or extra state fails too.
    EXPECT_EQ(a_->dtls.Items(), (std::vector<DtlsState>{DtlsState::connecting, DtlsState::connected}));
    EXPECT_TRUE(WaitUntil([&] { return a_->ice.Contains(IceState::connected); }));

    // Media right after the handshake may meet a peer whose keys are a moment
    // behind: send until it lands, then check the rest arrive in order.
    ASSERT_TRUE(WaitUntil([&] {
      (void)a_->t->SendRtp(MakeRtp(0));
      return b_->rtp.Size() > 0;
    })) << Describe();
    for (uint16_t seq = 1; seq <= 20; ++seq) ASSERT_TRUE(a_->t->SendRtp(MakeRtp(seq)).ok());
    // Packet 0 may have landed more than once, so the last packet is compared and not the number
    // of packets.
    ASSERT_TRUE(WaitUntil([&] { return b_->rtp.Last() == MakeRtp(20); }));
    ASSERT_TRUE(b_->t->SendRtcp(MakeReceiverReport()).ok());
    // 96 | 0x80 is 224, payload type 96 with the marker. As a second byte it lies just past the
    // 192 to 223 taken for RTCP, so it must arrive as RTP.
    ASSERT_TRUE(b_->t->SendRtp(MakeRtp(5, 0xCAFE0001, 96 | 0x80)).ok());
    ASSERT_TRUE(WaitUntil([&] { return a_->rtcp.Size() == 1 && a_->rtp.Size() == 1; }));
    EXPECT_EQ(a_->rtcp.Items()[0], MakeReceiverReport());
    EXPECT_EQ(a_->rtp.Items()[0], MakeRtp(5, 0xCAFE0001, 96 | 0x80));
    EXPECT_TRUE(b_->rtcp.Items().empty());
    // The connection is up here, so it is the packet's 1501 bytes that get it refused.
    EXPECT_FALSE(a_->t->SendRtp(Packet(1501, 0x80)).ok());
  }
}

TEST_F(DtlsSrtpPairTest, HandshakeCompletesWithThirtyPercentLoss) {
  // Set before Connect, so the loss hits the handshake itself. Only a's link is lossy, but in both
  // directions, so messages from either end go missing and must be sent again.
  a_->tap->Set({.loss_in = 0.3, .loss_out = 0.3});
  Connect(DtlsRole::client);
  ASSERT_TRUE(BothConnected()) << Describe();
  LossyLink::Counts counts = a_->tap->counts();
  // Without a dropped packet the test would have shown nothing about loss.
  EXPECT_GT(counts.dropped_in + counts.dropped_out, 0u);
  a_->tap->Heal();
  ASSERT_TRUE(WaitUntil([&] {
    (void)b_->t->SendRtp(MakeRtp(1));
    return a_->rtp.Size() > 0;
  }));
}

// The first two cases hold a well-formed digest of another certificate, and the peer hears of the
// refusal. The last two can't match any certificate: sha-384 needs 48 bytes, not 32, and md5 isn't
// accepted. Connect expects Start to succeed in all four, so the fault must show up as a failed
// DTLS state with a reason.
TEST_F(DtlsSrtpPairTest, AWrongFingerprintFailsTheConnection) {
  struct Case {
    const char* name;
    bool client_checks;  // else the server holds the wrong expectation
    std::string algorithm;
    size_t digest_size;
    const char* reason;
    bool peer_fails_too;  // the other side hears the alert
  };
  const Case cases[] = {
      {"the client meets a stranger", true, "sha-256", 32, "does not match the offered fingerprint", true},
      {"the server meets a stranger", false, "sha-256", 32, "does not match the offered fingerprint", true},
      {"a digest of the wrong size", false, "sha-384", 32, "a sha-384 fingerprint of 32 bytes", false},
      {"an algorithm we refuse", true, "md5", 16, "unsupported fingerprint algorithm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    Fingerprint wrong{c.algorithm, std::vector<uint8_t>(c.digest_size, 0x5A)};
    // a is the client.
    if (c.client_checks) {
      Connect(DtlsRole::client, wrong, FingerprintOf(*a_->t));
    } else {
      Connect(DtlsRole::client, FingerprintOf(*b_->t), wrong);
    }
    // The checker is the end given the wrong expectation, and the one that must fail with the
    // reason.
    Peer& checker = c.client_checks ? *a_ : *b_;
    Peer& other = c.client_checks ? *b_ : *a_;
    ASSERT_TRUE(WaitUntil([&] { return checker.dtls.Contains(DtlsState::failed); }));
    // Safe to read at once, since the handler records the reason before the state just waited for.
    ASSERT_EQ(checker.reasons.Size(), 1u);
    EXPECT_NE(checker.reasons.Items()[0].find(c.reason), std::string::npos) << checker.reasons.Items()[0];
    // No profile means no media keys were agreed, so sending must fail as well.
    EXPECT_FALSE(checker.t->srtp_profile());
    EXPECT_FALSE(checker.t->SendRtp(MakeRtp(1)).ok());
    if (c.peer_fails_too) {
      ASSERT_TRUE(WaitUntil([&] { return other.dtls.Contains(DtlsState::failed); }));
      EXPECT_FALSE(other.t->srtp_profile());
    }
    // The other end holds the right fingerprint, yet it must not have reported a connection
    // either.
    EXPECT_FALSE(other.dtls.Contains(DtlsState::connected));
  }
}

TEST_F(DtlsSrtpPairTest, CloseSendsCloseNotify) {
  Connect(DtlsRole::server);
  ASSERT_TRUE(BothConnected()) << Describe();
  a_->t->Close();
  // Close changes a's own state before it returns; b learns of it over the network, so its state
  // has to be waited for.
  EXPECT_EQ(a_->t->dtls_state(), DtlsState::closed);
  ASSERT_TRUE(WaitUntil([&] { return b_->dtls.Last() == DtlsState::closed; }));
  // An orderly close must not look like a failure to the peer.
  EXPECT_FALSE(b_->dtls.Contains(DtlsState::failed));
  a_->t->Close();  // idempotent
  EXPECT_FALSE(a_->t->SendRtp(MakeRtp(1)).ok());
}

// The handler closes its own transport while that transport is still delivering a packet, so Close
// has to work from inside its own callback on the loop thread.
TEST_F(DtlsSrtpPairTest, CloseFromAMediaHandler) {
  Connect(DtlsRole::client);
  ASSERT_TRUE(BothConnected()) << Describe();
  b_->close_on_rtp = true;
  ASSERT_TRUE(WaitUntil([&] {
    (void)a_->t->SendRtp(MakeRtp(1));
    return b_->rtp.Size() > 0;
  })) << Describe();
  // No wait is needed: the handler closes before it records the packet that ended the loop above.
  EXPECT_EQ(b_->t->dtls_state(), DtlsState::closed);
  EXPECT_EQ(b_->t->ice_state(), IceState::closed);
  ASSERT_TRUE(WaitUntil([&] { return a_->dtls.Last() == DtlsState::closed; }));  // b's close_notify
  // Results are ignored, since a may refuse to send once it is closed; what matters is that
  // nothing more reaches b's handler.
  for (uint16_t seq = 2; seq < 10; ++seq) (void)a_->t->SendRtp(MakeRtp(seq));
  // Lets the loop work through what is queued, so that a late packet would be counted below.
  Drain(*loop_);
  EXPECT_EQ(b_->rtp.Size(), 1u);
}

// Starting again with the same parameters succeeds and changes nothing a caller must handle;
// another role, or a fingerprint with one bit changed, is refused. Only a is started, so no
// handshake takes part.
TEST_F(DtlsSrtpPairTest, ReOffersKeepTheParametersOrAreRefused) {
  RemoteTransport remote{b_->t->local_ice(), true, DtlsRole::client, FingerprintOf(*b_->t)};
  ASSERT_TRUE(a_->t->Start(remote).ok());
  EXPECT_TRUE(a_->t->Start(remote).ok());
  RemoteTransport other_role = remote;
  other_role.role = DtlsRole::server;
  EXPECT_FALSE(a_->t->Start(other_role).ok());
  RemoteTransport other_print = remote;
  other_print.fingerprint.value[0] ^= 1;
  EXPECT_FALSE(a_->t->Start(other_print).ok());
}

}  // namespace
}  // namespace orvy::rtc
