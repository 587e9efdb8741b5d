// A viewer driven by packet scripts on a hand-moved clock: each row is what arrives (number,
// timestamp, marker, kind, arrival time) and what the watcher gets: the units handed on and
// the counts. A frame is named by its timestamp (the last byte of its slices), "K" for a
// key frame; "asks" counts the loss callbacks (a given-up gap or restart, an overdue key
// frame, a frame that does not open).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/fec/encoder.h"
#include "media/fake_clock.h"
#include "media/h264_rtp_script.h"
#include "media/video/share_viewer.h"

namespace orvy::media {
namespace {

using testing::FakeClock;
using testing::Ms;

// Watch hands this type to the viewer, while PacketOf and Sent stamp it on the parity packets. All
// three must use the same number, or the viewer would not take those packets for parity.
constexpr uint8_t kParityType = 118;
// Stands in at_ms, so real script times must be zero or more. A lost packet still goes through
// Sent and is covered by parity; only Watch skips it.
constexpr int kLost = -1;  // sent, never arrives
enum Op { kPacket, kExpire, kPause, kResume, kRestart };

// `kind` as in h264_rtp_script.h, or 'P' for a parity packet that protects the media sent
// since the previous parity (the parity packets in a row share one group), or 'G' for a
// parity packet of garbage.
struct ViewerStep {
  // Wider than the 16-bit number on the wire, to which PacketOf cuts it. Sent sorts by this plain
  // value, so in a script that wraps, 0 sorts before 65535; a wrapping row with parity would be
  // grouped in the wrong order.
  int seq;
  // Keep it below 256: only the low byte is stamped on the payload, so frame 257 would be reported
  // as 1.
  uint32_t ts = 0;
  bool marker = false;
  char kind = 'D';
  // Milliseconds since the script began. A time earlier than a previous step's does not turn the
  // clock back, so a row may leave it at 0 for packets that follow at once.
  int at_ms = 0;
  Op op = kPacket;
};

ViewerStep ExpireAt(int at_ms) { return {0, 0, false, 0, at_ms, kExpire}; }
ViewerStep Pause(int at_ms) { return {0, 0, false, 0, at_ms, kPause}; }
ViewerStep Resume(int at_ms) { return {0, 0, false, 0, at_ms, kResume}; }
ViewerStep Restart(int at_ms) { return {0, 0, false, 0, at_ms, kRestart}; }
// Takes the same fields as a packet that arrives, because the parity of its group is computed from
// its payload too.
ViewerStep Lost(int seq, uint32_t ts, bool marker, char kind) { return {seq, ts, marker, kind, kLost}; }

struct ViewerCase {
  const char* name;
  std::vector<ViewerStep> steps;
  // Compared as one string, so spacing counts: frames are parted by single spaces, and with no
  // frame at all the text begins with " | lost".
  std::string want;  // "<frames> | lost L freezes F frozen <ms> rebuilt R asks A"
  // Any negative value leaves the viewer's own patience in place; 0 would be passed on as a real
  // round trip.
  int rtt_ms = -1;   // sets the patience from a round trip
  // 0 means that nothing is refused, so a frame with timestamp 0 cannot be the refused one.
  uint32_t refuse_ts = 0;  // the opener refuses the frame of this timestamp
};

// Builds the packet as the script helper makes it, then adds the low byte of the timestamp to the
// end of its payload. A 'T' packet is left alone, since a stray byte after the length-prefixed
// units of an aggregate would break its layout. Parity packets get their real type and payload
// later, in Sent.
rtc::RtpPacket PacketOf(const ViewerStep& s) {
  rtc::RtpPacket p = testing::Rtp(uint16_t(s.seq), s.ts, s.marker, s.kind);
  if (s.kind == 'G') {
    p.header.payload_type = kParityType;
    p.payload = {1, 2, 3};
    return p;
  }
  // Single units carry their frame's timestamp last, so a handed-on unit says which it is.
  if (s.kind != 'T' && !p.payload.empty()) p.payload.push_back(uint8_t(s.ts));
  return p;
}

// The parity packets' payloads, computed over the media sent before them in number order.
std::vector<rtc::RtpPacket> Sent(const std::vector<ViewerStep>& steps) {
  std::vector<rtc::RtpPacket> sent;
  // One entry for every step, with an empty packet for the steps that are not packets, so that
  // sent[i] belongs to steps[i] when Watch walks both.
  for (const ViewerStep& s : steps) sent.push_back(s.op == kPacket ? PacketOf(s) : rtc::RtpPacket{});
  std::vector<size_t> order;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Garbage parity stays out: it must neither be protected as media nor end a group. Lost
    // packets stay in, because the sender would have protected them.
    if (steps[i].op == kPacket && steps[i].kind != 'G') order.push_back(i);
  }
  // The encoder must see media in the order it was sent, not in the order it arrives: a row that
  // delivers 10, 12, 11 is fed as 10, 11, 12. Being stable, the sort keeps duplicates in script
  // order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return steps[a].seq < steps[b].seq; });
  fec::Encoder enc;
  // The header has no increment because each branch moves k itself: media by one, parity by a
  // whole run.
  for (size_t k = 0; k < order.size();) {
    if (steps[order[k]].kind != 'P') {
      const rtc::RtpPacket& p = sent[order[k++]];
      enc.Add(fec::Packet{p.header.sequence_number, p.header.timestamp, p.header.marker, p.header.payload_type,
                          fec::SharedBytes(p.payload)});
      continue;
    }
    // Neighbouring parity packets are flushed together as one group. With media 1 and 2 followed
    // by parity 3 and 4, k is 2 and run stops at 4, so Flush is asked for two payloads.
    size_t run = k;
    while (run < order.size() && steps[order[run]].kind == 'P') ++run;
    std::vector<std::vector<uint8_t>> parity = enc.Flush(int(run - k));
    for (size_t j = 0; k < run; ++k, ++j) {
      sent[order[k]].header.payload_type = kParityType;
      // Flush may return fewer payloads than asked for; the packets left over then keep the
      // payload PacketOf gave them.
      if (j < parity.size()) sent[order[k]].payload = parity[j];
    }
  }
  return sent;
}

std::string Watch(const ViewerCase& c) {
  FakeClock clock;
  // Script times count from here, as the fake clock need not begin at zero.
  const TimePoint start = clock.now();
  std::string frames;
  int asks = 0;
  // The callbacks write to frames and asks by reference, so both are declared before the viewer
  // and outlive it. The third callback is left empty, which means that asks counts losses alone.
  ShareViewer viewer(clock.fn(), ViewerCallbacks{
                                     [&](std::span<const uint8_t> au, bool key) {
                                       // The last byte of the unit is the one PacketOf added to
                                       // the frame's final slice, so a key frame of timestamp 5
                                       // gives "K5 ".
                                       frames += (key ? "K" : "D") + std::to_string(au.back()) + " ";
                                     },
                                     [&] { ++asks; },
                                     {},
                                     [&](std::span<const uint8_t> f) -> Result<std::vector<uint8_t>> {
                                       // Looks at the same stamped byte to find the frame to
                                       // refuse. Any other frame is returned unchanged, which
                                       // keeps the stamp for the unit callback.
                                       if (c.refuse_ts && f.back() == c.refuse_ts) return Error("bad tag");
                                       return std::vector<uint8_t>(f.begin(), f.end());
                                     },
                                 });
  viewer.setParity(kParityType);
  if (c.rtt_ms >= 0) viewer.setPatience(Ms(c.rtt_ms));
  // Made before anything is played, since a parity payload depends on packets that never reach the
  // viewer.
  std::vector<rtc::RtpPacket> sent = Sent(c.steps);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const ViewerStep& s = c.steps[i];
    // Skipped before the clock is touched: the viewer learns of a loss only from the numbers
    // around it.
    if (s.at_ms == kLost) continue;
    // Advances by the difference and only forward, so steps sharing a time run at the same
    // instant.
    if (start + Ms(s.at_ms) > clock.now()) clock.Advance(start + Ms(s.at_ms) - clock.now());
    switch (s.op) {
      case kPacket: viewer.pushRTP(sent[i]); break;
      case kExpire: viewer.expire(); break;
      case kPause: (void)viewer.setPaused(true); break;
      case kResume: (void)viewer.setPaused(false); break;
      case kRestart: viewer.restart(); break;
    }
  }
  ViewerStats w = viewer.watched();
  if (!frames.empty()) frames.pop_back();
  // The frozen time is cut to whole milliseconds. The asks come from the callback's counter, the
  // other numbers from the viewer.
  return frames + " | lost " + std::to_string(w.lost) + " freezes " + std::to_string(w.freezes) + " frozen " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(w.frozen).count()) + " rebuilt " +
         std::to_string(w.rebuilt) + " asks " + std::to_string(asks);
}

// In the 400 ms row the gap shows at 0 when packet 5 arrives, so expiring at 399 changes nothing
// and at 400 gives it up. The key frame at 500 ends the freeze, hence frozen 100. Frames 3 and 4
// are not shown either, yet lost stays 1: deltas skipped while waiting for a key frame are not
// counted. In the 600 ms row the gap shows at 10, so it is given up at 610 and the key frame at
// 700 leaves frozen 90.
TEST(ViewerScriptTest, PacketScripts) {
  const std::vector<ViewerCase> cases = {
      {"packets 10, 12, 11 of one frame make it when 11 arrives",
       {{10, 1, false, 'S'}, {12, 1, true, 'I'}, {11, 1, false, 'I', 5}},
       "K1 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
      {"a gap is waited for 400 ms, then the next unit resumes and deltas wait for a key frame",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {3, 2, false, 'A'}, Lost(4, 2, false, 'D'), {5, 2, true, 'D'},
        {6, 3, false, 'A', 20}, {7, 3, true, 'D', 20}, ExpireAt(399), ExpireAt(400),
        {8, 4, false, 'A', 450}, {9, 4, true, 'D', 450}, {10, 5, false, 'S', 500}, {11, 5, true, 'I', 500}},
       "K1 K5 | lost 1 freezes 1 frozen 100 rebuilt 0 asks 1"},
      {"the patience set from a 250 ms round trip is 600 ms",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {3, 2, false, 'A'}, Lost(4, 2, true, 'D'),
        {5, 3, false, 'A', 10}, {6, 3, true, 'D', 10}, ExpireAt(599), ExpireAt(609), ExpireAt(610),
        {7, 4, false, 'S', 700}, {8, 4, true, 'I', 700}},
       "K1 K4 | lost 1 freezes 1 frozen 90 rebuilt 0 asks 1", 250},
      {"while frozen a whole key frame behind a gap is taken at once",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {3, 2, false, 'A'}, Lost(4, 2, false, 'D'), {5, 2, true, 'D'},
        ExpireAt(400), {6, 3, false, 'A', 500}, Lost(7, 3, true, 'D'), {8, 4, false, 'S', 510},
        {9, 4, true, 'I', 510}},
       "K1 K4 | lost 2 freezes 1 frozen 110 rebuilt 0 asks 1"},
      {"parity rebuilds the missing packet without a wait",
       {{1, 1, false, 'S'}, Lost(2, 1, false, 'I'), {3, 1, true, 'I'}, {4, 1, false, 'P'}},
       "K1 | lost 0 freezes 0 frozen 0 rebuilt 1 asks 0"},
      {"a number 2001 above the highest restarts",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {2003, 5, false, 'S', 40}, {2004, 5, true, 'I', 40}},
       "K1 K5 | lost 1 freezes 1 frozen 0 rebuilt 0 asks 1"},
      {"a packet older than next is ignored",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {1, 1, false, 'S'}, {3, 2, false, 'A'}, {4, 2, true, 'D'}},
       "K1 D2 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
      {"a frame that does not open is lost, freezes and asks",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {3, 2, false, 'A'}, {4, 2, true, 'D'},
        {5, 3, false, 'A', 30}, {6, 3, true, 'D', 30}, {7, 4, false, 'S', 60}, {8, 4, true, 'I', 60}},
       "K1 K4 | lost 1 freezes 1 frozen 60 rebuilt 0 asks 1", -1, 2},
      {"numbers wrap at 65535",
       {{65534, 1, false, 'S'}, {65535, 1, false, 'I'}, {0, 1, true, 'I'}, {1, 2, false, 'A'}, {2, 2, true, 'D'}},
       "K1 D2 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
      {"a duplicate is handed on once",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {2, 1, true, 'I'}, {3, 2, false, 'A'}, {3, 2, false, 'A'},
        {4, 2, true, 'D'}},
       "K1 D2 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
      {"a missing parity packet is no gap",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {3, 1, false, 'P'}, Lost(4, 1, false, 'P'),
        {5, 2, false, 'A', 10}, {6, 2, true, 'D', 10}},
       "K1 D2 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
      {"an aggregated SPS opens the unit",
       {{7, 1, false, 'T'}, {8, 1, true, 'I'}, {9, 2, false, 'A'}, {10, 2, true, 'D'}},
       "K1 D2 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
      {"the first wait for a key frame is no freeze",
       {{1, 1, false, 'A'}, {2, 1, true, 'D'}, {3, 2, false, 'S', 300}, {4, 2, true, 'I', 300}},
       "K2 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
      {"resuming waits for a key frame without a freeze",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, Pause(10), Resume(20), {3, 2, false, 'A', 30}, {4, 2, true, 'D', 30},
        {5, 3, false, 'S', 60}, {6, 3, true, 'I', 60}},
       "K1 K3 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
      {"a restart freezes the picture until the next key frame",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, Restart(10), Restart(20), {3, 2, false, 'A', 30}, {4, 2, true, 'D', 30},
        {5, 3, false, 'S', 60}, {6, 3, true, 'I', 60}},
       "K1 K3 | lost 0 freezes 1 frozen 50 rebuilt 0 asks 0"},
      {"a parity packet the decoder refuses is dropped: its number stays a gap",
       {{1, 1, false, 'S'}, {2, 1, true, 'I'}, {3, 1, false, 'G'}, {4, 3, false, 'S', 10}, {5, 3, true, 'I', 10},
        ExpireAt(409), ExpireAt(410)},
       "K1 K3 | lost 1 freezes 1 frozen 0 rebuilt 0 asks 1"},
      {"a jump back of 5000 restarts",
       {{10000, 1, false, 'S'}, {10001, 1, true, 'I'}, {10002, 2, false, 'A'}, {10003, 2, true, 'D'},
        {5002, 3, false, 'S', 30}, {5003, 3, true, 'I', 30}},
       "K1 D2 K3 | lost 1 freezes 1 frozen 0 rebuilt 0 asks 1"},
      {"a straggler 100 behind is ignored",
       {{10000, 1, false, 'S'}, {10001, 1, true, 'I'}, {10002, 2, false, 'A'}, {10003, 2, true, 'D'},
        {9902, 0, true, 'D', 30}, {10004, 3, false, 'A', 30}, {10005, 3, true, 'D', 30}},
       "K1 D2 D3 | lost 0 freezes 0 frozen 0 rebuilt 0 asks 0"},
  };
  // Each row gets its own clock and viewer inside Watch, so rows do not affect one another, and a
  // failed one is reported by name while the rest still run.
  for (const ViewerCase& c : cases) EXPECT_EQ(Watch(c), c.want) << c.name;
}

}  // namespace
}  // namespace orvy::media
