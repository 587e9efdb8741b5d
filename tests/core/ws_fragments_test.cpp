// The frame meter on raw server bytes: what counts as a frame of a message, and that
// the verdict does not depend on how the bytes are cut into reads.
#include "core/ws_fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvy::ws {
namespace {

constexpr uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xa;

// One frame as a server writes it; `fill` makes up the payload, so payloads may hold
// bytes that would read as headers.
std::string Frame(bool fin, uint8_t opcode, size_t len, bool masked = false, char fill = '\x81') {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  uint8_t mask = masked ? 0x80 : 0;
  if (len < 126) {
    f += static_cast<char>(mask | len);
  } else if (len <= 0xffff) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xff);
  } else {
    f += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((uint64_t{len} >> shift) & 0xff);
  }
  if (masked) f += "\x81\x01\x81\x01";
  return f + std::string(len, fill);
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A message in n frames: a text frame, continuations, the last one final.
std::string Message(size_t n, size_t len = 3) {
  if (n == 1) return Frame(true, kText, len);
  return Frame(false, kText, len) + Repeat(Frame(false, kCont, len), n - 2) + Frame(true, kCont, len);
}

const std::string kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST(FragmentMeter, CountsTheFramesOfEachMessage) {
  struct Case {
    std::string name;
    std::string bytes;  // after the upgrade's answer
    bool ok;            // with a limit of 4 frames
  };
  const Case cases[] = {
      {"whole messages, however many", Repeat(Message(1), 50) + Frame(true, kBinary, 200), true},
      {"a message in exactly the limit", Message(4) + Message(4), true},
      {"one frame more", Message(5), false},
      {"the count starts over with each message", Message(4) + Message(3) + Message(4), true},
      {"control frames between fragments do not count",
       Frame(false, kText, 1) + Repeat(Frame(true, kPing, 4) + Frame(true, kPong, 0), 10) + Frame(false, kCont, 1) +
           Frame(true, kCont, 0),
       true},
      {"empty continuation frames without end",
       Frame(false, kText, 0) + Repeat(Frame(false, kCont, 0), 1000), false},
      {"16-bit and 64-bit lengths skip their payloads",
       Frame(false, kText, 300) + Frame(false, kCont, 70000) + Frame(true, kCont, 126) + Message(4), true},
      {"long payloads full of header-like bytes are still payload",
       Frame(false, kBinary, 5000, false, '\x00') + Frame(true, kCont, 5000, false, '\x00'), true},
      {"a masked frame's key belongs to its header", Frame(false, kText, 2, true) + Frame(true, kCont, 2, true), true},
      {"a close frame ends nothing", Frame(false, kText, 1) + Frame(true, kClose, 2) + Repeat(Frame(false, kCont, 0), 4),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string all = kAnswer + c.bytes;
    for (size_t chunk : {all.size(), size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE("reads of " + std::to_string(chunk));
      FragmentMeter meter(4);
      bool ok = true;
      for (size_t at = 0; at < all.size(); at += chunk) ok = meter.Feed(std::string_view(all).substr(at, chunk));
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(meter.over(), !c.ok);
    }
  }
}

TEST(FragmentMeter, TheUpgradeAnswerIsNotFrames) {
  // Header bytes that would read as frame headers, and frames that came in the same
  // read as the answer's end.
  FragmentMeter meter(2);
  EXPECT_TRUE(meter.Feed("HTTP/1.1 101 Switching Protocols\r\nX-A: \x01\x01\x01\x01\r\n"));
  EXPECT_TRUE(meter.Feed("\r\n" + Frame(false, kText, 1) + Frame(true, kCont, 1)));
  EXPECT_FALSE(meter.Feed(Frame(false, kText, 1) + Frame(false, kCont, 1) + Frame(true, kCont, 1)));
  EXPECT_FALSE(meter.Feed(Message(1))) << "the verdict stays";
}

}  // namespace
}  // namespace orvy::ws
