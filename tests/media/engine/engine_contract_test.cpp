// The engine's contract for its sides, on the fakes alone: the key-frame gates, the
// key-frame test of the estimator, and the fakes' own promises (the manual clock, send
// failing, scripted estimates, pauses that end on close).
#include <gtest/gtest.h>

#include <thread>

#include "engine_fakes.h"
#include "test_bytes.h"

namespace orvy::media {
namespace {

using testing::Args;
using testing::Entry;
using testing::Journal;
using testing::ManualClock;
using testing::RecordingServices;
using std::chrono::milliseconds;

TEST(KeyframeGate, MergesAsksWithinTheGapIntoOneWhenItEnds) {
  ManualClock clock;
  std::vector<TimePoint> forced;
  KeyframeGate gate(clock, Duration::zero(), [&] { forced.push_back(clock.now()); });
  EXPECT_EQ(gate.gap(), milliseconds(500)) << "a gap of zero means 500 ms";
  TimePoint t0 = clock.now();

  gate.request();  // idle: at once
  clock.Advance(milliseconds(100));
  gate.request();  // 100 ms later: waits for the rest of the gap
  clock.Advance(milliseconds(100));
  gate.request();  // within the wait: adds nothing
  EXPECT_EQ(forced, (std::vector<TimePoint>{t0}));
  // The merged ask is due 500 ms after the first forcing, not after the second ask. The clock
  // stands at t0 + 200 ms, so this step reaches 499 ms and must force nothing; one more
  // millisecond does.
  clock.Advance(milliseconds(299));
  EXPECT_EQ(forced.size(), 1u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(forced, (std::vector<TimePoint>{t0, t0 + milliseconds(500)}));
  clock.Advance(milliseconds(5000));
  EXPECT_EQ(forced.size(), 2u) << "the third ask was merged";

  gate.request();  // the gap has long passed: at once again
  EXPECT_EQ(forced.size(), 3u);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(KeyframeGate, AGateThatGoesCancelsItsMergedAsk) {
  ManualClock clock;
  int forced = 0;
  {
    KeyframeGate gate(clock, milliseconds(3000), [&] { ++forced; });
    gate.request();
    gate.request();
    // Both asks fall in one 3000 ms gap: the first forced at once, the second is the one timer
    // left. That timer must not outlive the gate whose callback it would run.
    EXPECT_EQ(clock.pending(), 1u);
  }
  EXPECT_EQ(clock.pending(), 0u);
  clock.Advance(milliseconds(5000));
  EXPECT_EQ(forced, 1);
}

TEST(KeyframeGates, EachForcesItsStreamAndPreviewsAskOnlyWhileTheyWait) {
  Journal journal;
  RecordingServices s(journal);
  for (int layer = 0; layer < 3; ++layer) s.shareKeys(layer).request();
  s.camKeys().request();
  s.previewKeys().request();  // the preview does not wait: nothing
  // Moving past the gap shows that the ignored ask was not merely held back, and leaves no gap to
  // delay the next asks, which must act without another Advance.
  s.clock.Advance(milliseconds(3000));
  s.recording_share().SetPreviewsWait(true, true);
  s.previewKeys().request();
  s.camPreviewKeys().request();
  // The three layers ask at the same instant and none is merged with another, so each has a gap of
  // its own. The fifth entry comes from the share preview, which forces layer 0, and the sixth
  // from the camera preview.
  EXPECT_EQ(journal.entries(), (std::vector<Entry>{
                                   {"share.forceKeyframe", Args(0)},
                                   {"share.forceKeyframe", Args(1)},
                                   {"share.forceKeyframe", Args(2)},
                                   {"share.forceCamKeyframe", Args()},
                                   {"share.forceKeyframe", Args(0)},
                                   {"share.forceCamKeyframe", Args()},
                               }));
  EXPECT_EQ(s.previewKeys().gap(), milliseconds(3000));
}

TEST(KeyframePayload, KeyDataAloneAggregatedOrFragmented) {
  using testing::Hex;
  struct Case {
    const char* name;
    std::string hex;
    // 1 is key data (an IDR slice or parameter sets), 2 is another slice, and 0 is neither or
    // cannot be read. The low five bits of the first byte give the type: 0x65 & 0x1f is 5, an IDR
    // slice. In a fragment the second byte holds it: 0x85 and 0x05 both give 5, at the start or in
    // the middle.
    int kind;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"IDR slice", "658880", 1},
      {"SPS", "6764001f", 1},
      {"PPS", "68ebe3cb", 1},
      {"other slice", "419a00", 2},
      {"SEI", "06050a", 0},
      {"delimiter", "09f0", 0},
      {"STAP-A of SPS and PPS", "78" "0002" "6764" "0002" "68eb", 1},
      {"STAP-A of SEI and a slice", "78" "0002" "0605" "0002" "419a", 2},
      {"STAP-A cut short", "78" "0009" "6764", 0},
      {"FU-A start of an IDR", "7c85aa", 1},
      {"FU-A middle of an IDR", "7c05aa", 1},
      {"FU-A of another slice", "7c81aa", 2},
      {"FU-A without its header", "7c", 0},
      {"STAP-B", "79000264", 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> payload = Hex(c.hex);
    EXPECT_EQ(payloadKind(payload), c.kind) << c.name;
    EXPECT_EQ(EngineServices::keyframePayload(96, payload), c.kind == 1) << c.name;
    // The payload type overrides the bytes: parity that happens to begin like an IDR slice must
    // not count as a key frame.
    EXPECT_FALSE(EngineServices::keyframePayload(kParityPayloadType, payload)) << c.name << " as parity";
  }
}

}  // namespace
}  // namespace orvy::media
