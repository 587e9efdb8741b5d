/*
 * Feeds a table of candidate lines through ParseRemoteCandidate and checks each against one of
 * three outcomes: a parsed candidate, a quiet skip, or an error that names the reason. The result
 * is two-layered, so a skip is a success that holds nothing, and the checks look at the outer
 * layer before the inner one. The fixture supplies the agent and stream the parser is called with;
 * no connection is made.
 */
#include "rtc/ice_candidate.h"

#include <gtest/gtest.h>

#include <string>

namespace orvy::rtc {
namespace {

using namespace std::string_literals;

class RemoteCandidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = nice_agent_new(nullptr, NICE_COMPATIBILITY_RFC5245);
    // One component only: candidates taken must be for component 1, and the row for component 2
    // expects a skip rather than an error.
    stream_ = nice_agent_add_stream(agent_, 1);
  }
  void TearDown() override { g_object_unref(agent_); }

  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
};

TEST_F(RemoteCandidateTest, TakesOnlyUdpUnicast) {
  struct Case {
    std::string text;
    bool loopback_switch;
    const char* error;  // null: taken; "" : ignored (no error, no candidate)
  };
  // Rows that repeat an address with the other loopback_switch show that the switch alone decides.
  // The long row ends in "x" so that its 1100 spaces are not trailing white space, which another
  // row shows is accepted. The last row needs its s suffix: built from a plain literal, the string
  // would end at the embedded NUL and the parser would never see that byte.
  const Case cases[] = {
      {"candidate:1 1 UDP 2130706431 192.0.2.10 40000 typ host", false, nullptr},
      {"a=candidate:1 1 udp 2130706431 192.0.2.10 40000 typ host", false, nullptr},
      {"  candidate:1 1 UDP 2130706431 192.0.2.10 40000 typ host\r\n", false, nullptr},
      {"candidate:842163049 1 udp 1677729535 198.51.100.7 61234 typ srflx raddr 10.0.0.2 rport 61234 "
       "generation 0 ufrag abcd network-id 1 network-cost 10",
       false, nullptr},
      {"candidate:1 1 UDP 2130706431 2001:db8::5 40000 typ host", false, nullptr},
      {"candidate:1 1 UDP 2130706431 fe80::1 40000 typ host", false, nullptr},
      {"candidate:1 2 UDP 2130706430 192.0.2.10 40001 typ host", false, ""},
      {"candidate:1 1 TCP 2130706431 192.0.2.10 9 typ host tcptype active", false, "not UDP"},
      {"candidate:1 1 UDP 2130706431 224.0.0.251 40000 typ host", false, "multicast address"},
      {"candidate:1 1 UDP 2130706431 239.1.2.3 40000 typ host", false, "multicast address"},
      {"candidate:1 1 UDP 2130706431 255.255.255.255 40000 typ host", false, "broadcast address"},
      {"candidate:1 1 UDP 2130706431 240.0.0.1 40000 typ host", false, "reserved address"},
      {"candidate:1 1 UDP 2130706431 0.0.0.0 40000 typ host", false, "unspecified address"},
      {"candidate:1 1 UDP 2130706431 :: 40000 typ host", false, "unspecified address"},
      {"candidate:1 1 UDP 2130706431 ff02::1 40000 typ host", false, "multicast address"},
      {"candidate:1 1 UDP 2130706431 ::ffff:224.0.0.1 40000 typ host", false, "multicast address"},
      {"candidate:1 1 UDP 2130706431 192.0.2.10 0 typ host", false, "no port"},
      {"candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host", false, "loopback address"},
      {"candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host", true, nullptr},
      {"candidate:1 1 UDP 2130706431 ::1 40000 typ host", false, "loopback address"},
      {"candidate:1 1 UDP 2130706431 ::1 40000 typ host", true, nullptr},
      {"candidate:1 1 UDP 2130706431 3e7a1c9f-1111-4c2e-9a0b-000000000000.local 40000 typ host", false,
       "does not parse"},
      {"candidate:garbage", false, "does not parse"},
      {"foundation 1 UDP 1 192.0.2.1 1 typ host", false, "not a candidate line"},
      {"candidate:1 1 UDP 2130706431 192.0.2.10 40000 typ host" + std::string(1100, ' ') + "x", false, "too long"},
      {"candidate:1 1 UDP 2130706431 192.0.2.10\0 40000 typ host"s, false, "not text"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so that a failure on the padded row stays readable.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto parsed = ParseRemoteCandidate(agent_, stream_, c.text, c.loopback_switch);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      // Must stop here when empty, because the next line dereferences the candidate.
      ASSERT_TRUE(*parsed);
      EXPECT_EQ((*parsed)->component_id, 1u);
    } else if (*c.error == '\0') {
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      EXPECT_FALSE(*parsed);
    } else {
      ASSERT_FALSE(parsed.ok());
      // Looks for the reason anywhere in the text, so wording around it may change; the fixed
      // "remote candidate" prefix is checked separately.
      EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
      EXPECT_TRUE(parsed.error().text().starts_with("remote candidate")) << parsed.error().text();
    }
  }
}

}  // namespace
}  // namespace orvy::rtc
