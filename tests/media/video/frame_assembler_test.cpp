/*
 * Feeds scripted RTP packets into a FrameAssembler and checks which packets come out as frames,
 * which flags are raised on the way, and how much the assembler holds and searches. RunScript
 * turns a run into one line of text and plays the owner's part: before each pass it tells the
 * assembler whether a key frame is wanted, going by what the earlier passes returned. Three
 * further tests check bounds on held packets, search work and marks, and the last one checks how
 * single H.264 payloads are classed.
 */
#include "media/video/frame_assembler.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "media/base/h264_payload.h"
#include "media/h264_rtp_script.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;
using testing::Payload;

struct Step {
  int seq;  // -1: an expiry only
  uint32_t ts = 0;
  bool marker = false;
  char kind = 'D';
  int at_ms = 0;
};

Step Expire(int at_ms) { return {-1, 0, false, 0, at_ms}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string want;  // "f<flags>" per pass with flags, "[seq …]" per frame
  std::set<uint16_t> parity_slots = {};
};

// Runs a script with the owner's key wait as the viewer keeps it: a viewer starts waiting,
// a loss makes it wait, a frame with an IDR slice ends the wait.
std::string RunScript(FrameAssembler& a, const Case& c) {
  if (!c.parity_slots.empty()) a.setParity([&](uint16_t s) { return c.parity_slots.contains(s); });
  bool wait_key = true;
  std::string log;
  for (const Step& s : c.steps) {
    TimePoint now = TimePoint{} + milliseconds(s.at_ms);
    a.setWantKey(wait_key);
    Assembled out;
    if (s.seq < 0) {
      out = a.expire(now);
    } else {
      rtc::RtpPacket p;
      p.header.sequence_number = uint16_t(s.seq);
      p.header.timestamp = s.ts;
      p.header.marker = s.marker;
      p.payload = Payload(s.kind);
      out = a.push(std::move(p), now);
    }
    // The sum of the flag bits in decimal, ahead of the frames of the same pass; a pass with
    // neither leaves nothing in the log.
    if (out.flags) log += "f" + std::to_string(out.flags) + " ";
    // Must come before the frames are looked at: a pass may report a loss and hand over the key
    // frame that mends it, as in "f1 [6 7]", and then the wait has to end up false.
    if (out.flags & (Assembled::kSkipped | Assembled::kGaveUp)) wait_key = true;
    for (const auto& frame : out.frames) {
      log += "[";
      for (const auto& p : frame) {
        log += std::to_string(p.header.sequence_number) + " ";
        if (carriesNAL(p.payload, 5)) wait_key = false;
      }
      log.back() = ']';
      log += " ";
    }
  }
  if (!log.empty()) log.pop_back();
  return log;
}

TEST(FrameAssemblerTest, PacketScripts) {
  // In the patience case packet 5 shows at 20 ms that 4 is missing, so the expiries at 419 and 420
  // lie just before and at 400 ms of waiting. In the pair about 2001 and 2000 the highest number
  // is 2: 2003 is 2001 above it and starts anew, while 2002 is 2000 above it and stays behind a
  // gap.
  const std::vector<Case> cases = {
      {"reordered packets make one frame without a loss",
       {{10, 1, false, 'S'}, {12, 1, true, 'I'}, {11, 1, false, 'I', 5}},
       "[10 11 12]"},
      {"a gap is waited for the patience, then the next access unit resumes",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'},
        {3, 2, false, 'A', 10}, {5, 2, true, 'D', 20}, {6, 3, false, 'A', 30}, {7, 3, true, 'D', 40},
        Expire(419), Expire(420)},
       "[1 2] f2 [6 7]"},
      {"while waiting for a key frame a whole one behind a gap is taken at once",
       {{1, 1, false, 'A'}, {2, 1, true, 'D'}, {3, 2, false, 'A'}, {5, 2, true, 'D'},
        {6, 3, false, 'S'}, {7, 3, true, 'I'}},
       "[1 2] f1 [6 7]"},
      {"while waiting for a key frame delta data behind a gap is skipped",
       {{1, 1, false, 'A'}, {2, 1, false, 'D'}, {4, 1, true, 'D'}, {5, 2, false, 'A'}, {6, 2, true, 'D'}},
       "f1 [5 6]"},
      {"a missing parity slot counts as held",
       {{1, 1, false, 'S'}, {2, 1, false, 'I'}, {4, 1, true, 'I'}},
       "[1 2 4]", {3}},
      {"a held parity packet holds its slot and is not handed on",
       {{1, 1, false, 'S'}, {2, 1, false, 'P'}, {3, 1, true, 'I'}},
       "[1 3]"},
      {"a number 2001 above the highest restarts",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {2003, 5, false, 'A'}, {2004, 5, true, 'D'}},
       "[1 2] f2 [2003 2004]"},
      {"a number 2000 above the highest is a gap",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {2002, 5, false, 'A'}, {2003, 5, true, 'D'}},
       "[1 2]"},
      {"a packet older than next is ignored",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {1, 1, false, 'S'}, {3, 2, false, 'A'}, {4, 2, true, 'D'}},
       "[1 2] [3 4]"},
      {"a straggler 100 behind is ignored",
       {{200, 1, false, 'S'}, {201, 1, true, 'I'}, {101, 0, true, 'D'}, {202, 2, false, 'A'}, {203, 2, true, 'D'}},
       "[200 201] [202 203]"},
      {"a backward jump of 5000 restarts",
       {{6000, 1, false, 'S'}, {6001, 1, true, 'I'}, {1001, 9, false, 'S'}, {1002, 9, true, 'I'}},
       "[6000 6001] f2 [1001 1002]"},
      {"numbers wrap at 65535",
       {{65534, 1, false, 'S'}, {65535, 1, false, 'I'}, {0, 1, true, 'I'}, {1, 2, false, 'A'}, {2, 2, true, 'D'}},
       "[65534 65535 0] [1 2]"},
      {"a duplicate is held once",
       {{1, 1, false, 'S'}, {1, 1, false, 'S'}, {2, 1, true, 'I'}},
       "[1 2]"},
      {"an aggregated SPS opens an access unit",
       {{7, 1, false, 'T'}, {8, 1, false, 'F'}, {9, 1, true, 'I'}},
       "[7 8 9]"},
      {"without an access-unit start the first marker syncs",
       {{5, 1, false, 'D'}, {6, 1, true, 'D'}, {7, 2, false, 'S'}, {8, 2, true, 'I'}},
       "[7 8]"},
      {"the key wait raises its flag once per position",
       {{1, 1, false, 'S'}, {3, 1, false, 'I'}, {2, 1, false, 'I', 300},
        {5, 1, true, 'I', 300}, Expire(399), Expire(400), Expire(500), Expire(700),
        {6, 2, false, 'S', 710}, {7, 2, true, 'I', 710}},
       "f4 f2 [6 7]"},
      {"a given-up gap without a resume point restarts; the next marker syncs",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {3, 2, false, 'A'}, {5, 2, false, 'D'},
        Expire(400), {6, 2, true, 'D', 410}, {7, 3, false, 'S', 410}, {8, 3, true, 'I', 410}},
       "[1 2] f2 [7 8]"},
  };
  for (const Case& c : cases) {
    FrameAssembler a;
    EXPECT_EQ(RunScript(a, c), c.want) << c.name;
  }
}

TEST(FrameAssemblerTest, HeldPacketsStayBounded) {
  FrameAssembler a;
  a.setWantKey(false);
  TimePoint now{};
  int restarts = 0;
  rtc::RtpPacket p;
  p.payload = Payload('D');
  // Number 0 ends a frame, 1 never comes, and what follows from 2 on stays behind that gap.
  for (int i = 0; i < 3 * int(FrameAssembler::kHeld); ++i) {
    // A frame that never ends behind one missing packet, never given up (time stands).
    p.header.sequence_number = uint16_t(i == 0 ? 0 : i + 1);
    p.header.marker = i == 0;
    p.header.timestamp = uint32_t(i);
    // Time stands still, so a give-up here comes from the limit on held packets, not from waiting.
    // The packet is passed as a copy because the next round reuses it.
    if (a.push(p, now).flags & Assembled::kGaveUp) ++restarts;
    ASSERT_LE(a.held(), FrameAssembler::kHeld);
  }
  EXPECT_GE(restarts, 2);
}

// A sender that makes every packet a key-frame start behind a gap, with an end far ahead:
// the search for a whole key frame costs at most a pass over what is held per packet, not
// one per key start.
TEST(FrameAssemblerTest, KeyFrameStartsCostAPassPerPacket) {
  FrameAssembler a;
  TimePoint now{};
  auto push = [&](int seq, uint32_t ts, bool marker, char kind) {
    rtc::RtpPacket p;
    p.header.sequence_number = uint16_t(seq);
    p.header.timestamp = ts;
    p.header.marker = marker;
    p.payload = Payload(kind);
    a.setWantKey(true);
    return a.push(std::move(p), now);
  };
  // A marker to sync on, which makes 1 the next number expected.
  push(0, 0, true, 'D');
  push(1990, 1, true, 'D');  // seq 1 never comes; the end lies beyond every key start
  uint64_t most = 0;
  // 994 key-frame starts from 2 to 1988, each with its own timestamp and no marker.
  for (int seq = 2; seq < 1990; seq += 2) {
    uint64_t before = a.looked();
    push(seq, uint32_t(seq), false, 'S');
    push(seq + 1, uint32_t(seq), false, 'I');
    // looked() is a running total, so the difference is the cost of these two packets. A scan from
    // every key start to the end would visit about 989000 numbers by the last pair, far beyond the
    // 7960 allowed below.
    most = std::max(most, a.looked() - before);
  }
  EXPECT_LE(most, 2 * 2 * 1990u) << "two packets, each one pass";
  // Without this a counter that never moves would pass the limit above.
  EXPECT_GT(a.looked(), 0u);
}

TEST(FrameAssemblerTest, MarksGoWithDroppedPackets) {
  // Every frame loses a packet, so every gap is given up and the marks of what it drops
  // must go too: those of frames that lost their first packet (start unknown) as well.
  FrameAssembler a;
  uint16_t seq = 0;
  for (int f = 0; f < 2000; ++f) {
    TimePoint now = TimePoint{} + milliseconds(500 * f);
    a.setWantKey(f % 2 == 0);
    // Every third frame loses its marker packet, the others their first one with the SPS.
    int lost = f % 3 == 0 ? 3 : 0;
    // seq also advances over the lost packet, which is what leaves the gap.
    for (int i = 0; i < 4; ++i, ++seq) {
      if (i == lost) continue;
      rtc::RtpPacket p;
      p.header.sequence_number = seq;
      p.header.timestamp = uint32_t(f);
      p.header.marker = i == 3;
      p.payload = Payload(i == 0 ? 'S' : 'I');
      (void)a.push(std::move(p), now);
    }
    // A fixed limit for 2000 frames: marks left behind by dropped packets would pile up past it.
    ASSERT_LE(a.booked(), 16u) << "frame " << f;
  }
}

TEST(H264PayloadTest, Classes) {
  struct Row {
    std::vector<uint8_t> payload;
    // In these rows 1 goes with an SPS or an IDR slice, 2 with other slices only, 0 with neither.
    int kind;
    bool begins, key_part, idr;
  };
  // Where a length runs past the end, the units before it still count: after a unit of 2 bytes the
  // next claims 9 with one left, so its 0x65 is not taken as an IDR slice.
  const std::vector<Row> rows = {
      {{}, 0, false, false, false},
      {Payload('S'), 1, true, true, false},
      {Payload('T'), 1, true, true, false},
      {Payload('I'), 1, false, true, true},
      {Payload('F'), 1, false, true, true},
      {{0x7c}, 0, false, false, false},                     // a fragment without its second byte
      {Payload('A'), 0, true, false, false},
      {Payload('D'), 2, false, false, false},
      {{0x78, 0x00, 0x02, 0x41, 0x9a, 0x00, 0x09, 0x65}, 2, false, false, false},  // length past the end
      {{0x78, 0x00, 0x00, 0x00, 0x01, 0x65}, 0, false, false, false},             // zero length stops
      {{0x78, 0x00, 0x01, 0x09, 0x00, 0x01, 0x65}, 1, true, true, true},          // delimiter first
      {{0x78, 0x00, 0x01}, 0, false, false, false},
      {{0x78, 0x00, 0x02, 0x09, 0xf0, 0x00, 0x03, 0x41, 0x9a, 0x02}, 2, true, false, false},
      {{0x78, 0x00, 0x02, 0x06, 0x05, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1f}, 1, false, true, false},  // SPS not first
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(payloadKind(r.payload), r.kind) << i;
    EXPECT_EQ(beginsAccessUnit(r.payload), r.begins) << i;
    EXPECT_EQ(keyframePart(r.payload), r.key_part) << i;
    EXPECT_EQ(carriesNAL(r.payload, 5), r.idr) << i;
  }
}

}  // namespace
}  // namespace orvy::media
