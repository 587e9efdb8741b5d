// The WebSocket client on its own, against the fake service's gateway socket.
#include "core/ws_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_service/fake_service.h"

namespace orvy::ws {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string WsURL(const fake::FakeService& svc) {
  std::string url = svc.url();
  return url.replace(0, 4, "ws") + "/api/v1/gateway";
}

// Fatal assertions need a function that returns void, so a failed dial is recorded with
// ADD_FAILURE and comes back as null. Callers must therefore check the pointer before they use it.
std::shared_ptr<Conn> MustDial(const std::string& url, DialOptions o = {}) {
  auto c = Conn::Dial(url, o);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return nullptr;
  }
  return *c;
}

TEST(WsClient, ReadsTextAndBinaryAndTheCloseReason) {
  fake::FakeService svc;
  auto conn = MustDial(WsURL(svc));
  ASSERT_TRUE(conn);
  auto peer = svc.WaitForGateway(0);
  ASSERT_TRUE(peer);
  peer->Send("hello");
  // The length is given because the payload begins with a NUL byte: built from the literal alone,
  // the string would end up empty.
  peer->SendBinary(std::string("\0\x01\xff", 3));
  peer->Close(4321, "go away: invalid token");

  auto m = conn->Read();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "hello");
  m = conn->Read();
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, std::string("\0\x01\xff", 3));
  m = conn->Read();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "websocket closed by the server: status 4321: go away: invalid token");
  EXPECT_EQ(conn->peer_close_code(), 4321);
  // Closing twice has to be harmless, and afterwards both directions must report an error instead
  // of blocking.
  conn->Close(1000);
  conn->Close(1000);
  EXPECT_FALSE(conn->WriteText("late", 1s).ok());
  EXPECT_FALSE(conn->Read().ok());
}

TEST(WsClient, WritesArriveAsTextMessages) {
  fake::FakeService svc;
  auto conn = MustDial(WsURL(svc));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteText(R"({"t":"A","d":1})", 10s).ok());
  // One mebibyte (1,048,576 bytes) has to arrive as a single message with nothing lost or split.
  ASSERT_TRUE(conn->WriteText(std::string(1 << 20, 'z'), 10s).ok());
  // The index counts from 0, so waiting for message 1 means both have arrived; without the wait,
  // got[1] below could reach past the end.
  ASSERT_TRUE(svc.WaitForGatewayMessage(1));
  auto got = svc.GatewayMessages();
  EXPECT_EQ(got[0], R"({"t":"A","d":1})");
  EXPECT_EQ(got[1], std::string(1 << 20, 'z'));
  auto peer = svc.WaitForGateway(0);
  // header() gives a pointer, and null here means that the upgrade request carried no User-Agent
  // at all.
  EXPECT_EQ(peer->upgrade().header("User-Agent"), nullptr);
}

// Cancelling says goodbye with status 1000 and ends a blocked read; a server that never
// answers the close holds it up a second at most.
TEST(WsClient, CancelClosesWith1000AndEndsABlockedRead) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the server answers" : "the server is silent");
    fake::FakeService svc;
    CancelPtr cancel = CancelSignal::Make();
    auto conn = MustDial(WsURL(svc), {.cancel = cancel});
    ASSERT_TRUE(conn);
    auto peer = svc.WaitForGateway(0);
    ASSERT_TRUE(peer);
    // The server has to fall silent before the cancel, or it could still answer the close.
    if (!answers) peer->Silence();
    // Read blocks, so it runs on a thread of its own. The future from std::async waits for that
    // thread in its destructor: a Read that never returned would hold the test here even after a
    // failed assertion.
    auto reading = std::async(std::launch::async, [&] { return conn->Read(); });
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);  // nothing comes
    cancel->Cancel();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    auto read = reading.get();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), "websocket read: the connection was closed");
    EXPECT_EQ(conn->WriteText("x", 1s).error().text(), "websocket write: the connection was closed");
    if (answers) {
      EXPECT_EQ(svc.WaitForGatewayClose(0), 1000);
    }
  }
}

// A message may come in up to the frame limit; one in more frames, or one that never
// ends, fails the read and the connection goes without a close frame.
TEST(WsClient, AMessageInTooManyFramesEndsTheConnection) {
  // The expected outcome is one string, "message " or "error " followed by the text, so both kinds
  // of result share one comparison.
  struct Case {
    std::string name;
    std::function<void(fake::GatewayConn&)> send;
    std::string want;
  };
  const std::string text = "0123456789abcdef";
  // The limit set below is 8 frames: the same 16 characters pass in 8 pieces and fail in 9, which
  // shows that frames are counted and not bytes.
  const Case cases[] = {
      {"as many frames as allowed", [&](fake::GatewayConn& c) { c.SendFragments(text, 8); }, "message " + text},
      {"one frame more", [&](fake::GatewayConn& c) { c.SendFragments(text, 9); },
       "error websocket read: a message came in too many frames"},
      {"empty continuation frames without end", [](fake::GatewayConn& c) { c.SendEndlessFragments(); },
       "error websocket read: a message came in too many frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService svc;
    auto conn = MustDial(WsURL(svc), {.frame_limit = 8});
    ASSERT_TRUE(conn);
    auto peer = svc.WaitForGateway(0);
    ASSERT_TRUE(peer);
    c.send(*peer);
    auto m = conn->Read();
    EXPECT_EQ(m.ok() ? "message " + m->data : "error " + m.error().text(), c.want);
    conn->Close(1000);
    // 1006 is the status that stands for a connection that ended without a close frame; it is not
    // sent on the wire. After a failed read, the Close(1000) above must therefore not reach the
    // server as a 1000.
    EXPECT_EQ(svc.WaitForGatewayClose(0), m.ok() ? 1000 : 1006);
  }
}

// Pings find a server that went silent (a half-open connection) ...
TEST(WsClient, ASilentServerIsGivenUp) {
  fake::FakeService svc;
  auto conn = MustDial(WsURL(svc), {.idle_limit = 400ms});
  ASSERT_TRUE(conn);
  auto peer = svc.WaitForGateway(0);
  ASSERT_TRUE(peer);
  peer->Silence();
  // This Read is given no time-out of its own, so the idle limit from the dial is what has to end
  // it.
  auto m = conn->Read();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "websocket read: the server went silent");
}

// ... and keep a quiet one that answers them: several idle limits pass without a message.
TEST(WsClient, AQuietServerThatAnswersPingsIsKept) {
  fake::FakeService svc;
  auto conn = MustDial(WsURL(svc), {.idle_limit = 2s});
  ASSERT_TRUE(conn);
  auto peer = svc.WaitForGateway(0);
  ASSERT_TRUE(peer);
  auto reading = std::async(std::launch::async, [&] { return conn->Read(); });
  // Five seconds are two and a half idle limits of 2 s. If answered pings did not count as a sign
  // of life, the read would have failed by now and the future would be ready.
  EXPECT_EQ(reading.wait_for(5s), std::future_status::timeout);
  peer->Send("still here");
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto m = reading.get();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->data, "still here");
}

TEST(WsClient, DialEndsOnItsTimeOutOrCancel) {
  // The upgrade is taken in and never answered.
  fake::FakeService svc({.gateway_path = "/elsewhere"});
  // The gateway was moved to another path above, which leaves its usual path free for this route.
  svc.RouteReadNothing("GET", "/api/v1/gateway");
  Steady::time_point start = Steady::now();
  auto c = Conn::Dial(WsURL(svc), {.timeout = 300ms});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().text().find("timed out"), std::string::npos) << c.error().text();
  // The bound is far above the 300 ms time-out so that a slow machine still passes.
  EXPECT_LT(Steady::now() - start, 10s);

  CancelPtr cancel = CancelSignal::Make();
  // Dial blocks the test's own thread, so the cancel has to come from a second one. It fires after
  // 200 ms, long before the 60 s time-out, so the error can be put down to the cancel.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    cancel->Cancel();
  });
  c = Conn::Dial(WsURL(svc), {.timeout = 60s, .cancel = cancel});
  // Join before the assertion: a fatal failure returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  later.join();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().text().find("canceled"), std::string::npos) << c.error().text();
}

TEST(WsClient, TlsChecksTheCertificateAndItsName) {
  struct Case {
    std::string cert_host;
    bool pinned;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"localhost", true, false},      // names another host than the address dialled
      {"127.0.0.1", false, false},     // not in the system's trust store
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cert_host + (k.pinned ? " pinned" : " system"));
    fake::FakeService svc({.tls = true, .tls_host = k.cert_host});
    std::string url = svc.url().replace(0, 5, "wss") + "/api/v1/gateway";
    // With the service's own CA pinned, the "localhost" case can be refused for its name alone,
    // not for an unknown issuer.
    auto c = Conn::Dial(url, {.ca_pem = k.pinned ? svc.ca_pem() : ""});
    EXPECT_EQ(c.ok(), k.ok) << (c.ok() ? "" : c.error().text());
    if (c.ok()) {
      ASSERT_TRUE((*c)->WriteText("over tls", 10s).ok());
      // value_or turns a message that did not arrive into a plain mismatch instead of reading an
      // empty optional.
      EXPECT_EQ(svc.WaitForGatewayMessage(0).value_or(""), "over tls");
    }
  }
}

TEST(WsClient, RefusesWhatIsNotAWebSocketURL) {
  // In turn: a scheme that is not a WebSocket one, no host, no scheme, and a port without a host.
  for (const char* url : {"http://127.0.0.1:1/x", "ws://", "not a url", "ws://:80/x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(Conn::Dial(url, {}).ok());
  }
}

}  // namespace
}  // namespace orvy::ws
