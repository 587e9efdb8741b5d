// The fake gateway against an independent WebSocket client (Python's websockets): the
// service's side must speak real WebSocket, over TLS too, so the client's tests can
// trust it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fake_service/fake_service.h"
#include "fake_service/run_tool.h"

namespace orvy::fake {
namespace {

// The URL is quoted but cafile is not, so an empty cafile adds no argument at all. The timeout
// kills a probe that hangs after 30 seconds, and standard error lands in the result, where a
// Python traceback fails the comparison.
std::string RunProbe(const std::string& url, const std::string& cafile, const std::string& options = "") {
  return RunTool("timeout 30 /usr/bin/python3 " + std::string(ORVY_SOURCE_DIR) +
                 "/tests/fake_service/ws_probe.py '" + url + "' " + cafile + " " + options);
}

TEST(FakeGateway, SpeaksWebSocket) {
  enum class End { close_4001, close_1012, drop };
  struct Case {
    bool tls;
    End end;
    std::string want_last;
    uint16_t want_close;  // what the service records of the client's close
  };
  // 1006 never travels in a close frame; it stands for a connection that ended without one. The
  // 1012 row gives no reason, hence the space at the end of its text.
  const Case cases[] = {
      {false, End::close_4001, "closed 4001 invalid token", 4001},
      {true, End::close_1012, "closed 1012 ", 1012},
      {false, End::drop, "closed 1006 ", 1006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_last + (c.tls ? " tls" : ""));
    // A new service for each row keeps every index below at 0. It ends before c does, so the hook
    // may hold c by reference.
    FakeService svc({.tls = c.tls});
    svc.SetGatewayHooks({
        .on_open = [](const std::shared_ptr<GatewayConn>& conn) { conn->Send(R"({"t":"HELLO","d":{}})"); },
        .on_message =
            [&c](const std::shared_ptr<GatewayConn>& conn, const std::string& text) {
              conn->Send("echo " + text);
              if (c.end == End::close_4001) conn->Close(4001, "invalid token");
              if (c.end == End::close_1012) conn->Close(1012);
              if (c.end == End::drop) conn->Drop();
            },
        .on_end = nullptr,
    });
    std::string cafile;
    if (c.tls) {
      char path[] = "/tmp/orvy-fake-ca-XXXXXX";
      // mkstemp fills in the X's and creates the file; only its name is needed, so the descriptor
      // is closed at once.
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      close(fd);
      cafile = path;
      // The temporary stream is flushed and closed at the end of this statement, before the probe
      // reads the file.
      std::ofstream(cafile) << svc.ca_pem();
    }
    std::string ws = (c.tls ? "wss" : "ws") + svc.url().substr(svc.url().find("://")) + "/api/v1/gateway";
    std::string out = RunProbe(ws, cafile);
    // Removed before the checks, so a failing one leaves no file behind.
    if (!cafile.empty()) std::remove(cafile.c_str());

    std::string want = "first {\"t\":\"HELLO\",\"d\":{}}\n";
    if (c.end != End::drop) want += "message echo {\"t\":\"IDENTIFY\",\"d\":{\"token\":\"tok\"}}\n";
    // A dropped socket may lose the echo written just before it.
    if (c.end == End::drop && out.find("message echo") != std::string::npos) {
      want += "message echo {\"t\":\"IDENTIFY\",\"d\":{\"token\":\"tok\"}}\n";
    }
    EXPECT_EQ(out, want + c.want_last + "\n");
    EXPECT_EQ(svc.GatewayMessages(), std::vector<std::string>{R"({"t":"IDENTIFY","d":{"token":"tok"}})"});
    // The upgrade is recorded like an ordinary request as well as a gateway connection.
    auto upgrade = svc.WaitForRequest(0);
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->target, "/api/v1/gateway");
    auto conn = svc.WaitForGateway(0);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->upgrade().method, "GET");
    EXPECT_EQ(svc.WaitForGatewayClose(0), c.want_close);
  }
}

// A client that closes on its own: the service records its status.
TEST(FakeGateway, RecordsTheClientsClose) {
  FakeService svc;
  svc.SetGatewayHooks({.on_open = [](const std::shared_ptr<GatewayConn>& conn) { conn->Send("{}"); },
                       .on_message = nullptr,
                       .on_end = nullptr});
  // Replaces the four letters of "http" with "ws", which fits only a service without TLS.
  std::string out = RunProbe(svc.url().replace(0, 4, "ws") + "/api/v1/gateway", "", "--close 4100");
  EXPECT_EQ(out, "first {}\nclosed by us 4100\n");
  EXPECT_EQ(svc.WaitForGatewayClose(0), 4100);
}

}  // namespace
}  // namespace orvy::fake
