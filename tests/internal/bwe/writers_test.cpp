#include "internal/bwe/stream_writers.h"

#include <gtest/gtest.h>

#include "estimator_fixture.h"

namespace orvy::bwe {
namespace {

using testing::Harness;
using testing::Ms;
using testing::TestConfig;

// The step below the estimator when the stream has no transport-wide extension.
class Recorder : public RtpWriter {
 public:
  Result<size_t> Write(rtc::RtpHeader& h, std::span<const uint8_t> p, const Attributes&) override {
    headers.push_back(h);
    return p.size() + h.MarshalSize();
  }
  std::vector<rtc::RtpHeader> headers;
};

Config Paced() {
  Config c = TestConfig();
  c.PacingFactor = 2.5;
  c.ManualPacing = true;
  return c;
}

TEST(StreamWriters, StreamWithoutTheExtensionPassesUntouched) {
  Harness h(Paced());
  auto next = std::make_shared<Recorder>();
  StreamInfo info{"video/VP8", 9, {{"urn:ietf:params:rtp-hdrext:sdes:mid", 1}}};
  auto w = h.est->AddStream(info, next);
  rtc::RtpHeader hdr = Harness::Header(9, 7);
  ASSERT_TRUE(hdr.SetExtension(1, std::vector<uint8_t>{'a'}).ok());
  for (int i = 0; i < 3; ++i) {  // the same number three times: no rationing either
    auto r = h.write(w, hdr, 100);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 100 + hdr.MarshalSize());
  }
  // sent at once, not paced, header as given
  ASSERT_EQ(next->headers.size(), 3u);
  EXPECT_EQ(next->headers[0], hdr);
  EXPECT_EQ(h.est->PacerState()->packets, 0u);
  // never recorded: feedback naming number 0 matches nothing
  h.advance(100);
  h.feedback(0, {10});
  EXPECT_EQ(h.est->Snapshot().RTT, Ms(200));
}

TEST(StreamWriters, AudioIsRecordedAndSentAtOnce) {
  Harness h(Paced());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.write(h.audio, Harness::Header(2, 5), 100).ok());
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 3u);  // repeated numbers are no resends on audio
  EXPECT_EQ(sent[2].tw(), 2);
  EXPECT_EQ(h.est->PacerState()->packets, 0u);
  h.advance(80);
  h.feedback(0, {10, 10, 10});
  EXPECT_EQ(h.est->Snapshot().RTT, Ms(80));
}

TEST(StreamWriters, FailedWriteIsStillRecorded) {
  Harness h;
  h.fail = true;
  EXPECT_FALSE(h.write(h.audio, Harness::Header(2, 0)).ok());
  h.fail = false;
  h.advance(70);
  h.feedback(0, {10});
  EXPECT_EQ(h.est->Snapshot().RTT, Ms(70));
}

TEST(StreamWriters, ResendDetectionAndRefusal) {
  Harness h;  // no pacer: allowed packets are sent at once
  struct Step {
    double advanceMs;
    uint32_t ssrc;
    uint16_t seq;
    bool sent;
    const char* what;
  };
  // repairWait is 200 ms (no sample yet); the refusal lasts 220 ms
  const Step steps[] = {
      {0, 1, 10, true, "first packet of the SSRC"},
      {0, 1, 10, true, "same number: a resend, the first one"},
      {0, 1, 10, false, "resend again within the refusal"},
      {219, 1, 10, false, "still refused"},
      {1, 1, 10, true, "refusal over"},
      {0, 1, 9, true, "an older number, first resend of it"},
      {0, 1, 11, true, "newer: a new packet"},
      {0, 1, 11, true, "its resend"},
      {0, 3, 11, true, "another SSRC starts fresh"},
      {0, 3, 11, true, "resend on it"},
      {0, 3, 11, false, "refused on it"},
      {0, 4, 65535, true, "new"},
      {0, 4, 0, true, "wraps: newer"},
      {0, 4, 65535, true, "behind the wrap: a resend"},
      {0, 4, 65535, false, "refused"},
  };
  for (const Step& s : steps) {
    h.advance(s.advanceMs);
    size_t before = h.sentCount();
    auto r = h.write(h.video, Harness::Header(s.ssrc, s.seq), 100);
    ASSERT_TRUE(r.ok()) << s.what;
    // sent: the next writer's answer; refused: the packet's size, no error
    EXPECT_EQ(*r, s.sent ? 100u : 112u) << s.what;
    EXPECT_EQ(h.sentCount(), before + (s.sent ? 1 : 0)) << s.what;
  }
}

TEST(StreamWriters, ResendAllowance) {
  Config c = TestConfig();
  c.Start = 2'000'000;  // 62,500 bytes of resends per 500 ms
  Harness h(c);
  for (uint16_t i = 0; i < 100; ++i) ASSERT_TRUE(h.write(h.video, Harness::Header(1, i), 1000).ok());
  size_t base = h.sentCount();
  // 1012 bytes each: 61 fit (61,732), the 62nd would pass 62,500
  for (uint16_t i = 0; i < 62; ++i) (void)h.write(h.video, Harness::Header(1, i), 1000);
  EXPECT_EQ(h.sentCount() - base, 61u);
  // new packets are never rationed
  for (uint16_t i = 100; i < 200; ++i) (void)h.write(h.video, Harness::Header(1, i), 1000);
  EXPECT_EQ(h.sentCount() - base, 161u);
  // a small resend that still fits goes
  (void)h.write(h.video, Harness::Header(1, 70), 700);
  EXPECT_EQ(h.sentCount() - base, 162u);
  // 500 ms later the window has room again
  h.advance(501);
  (void)h.write(h.video, Harness::Header(1, 80), 1000);
  EXPECT_EQ(h.sentCount() - base, 163u);
}

TEST(StreamWriters, ResendsGoFirstThroughThePacer) {
  Harness h(Paced());
  for (uint16_t i = 0; i < 5; ++i) (void)h.write(h.video, Harness::Header(1, i));
  (void)h.write(h.video, Harness::Header(1, 2));
  EXPECT_EQ(h.est->PacerState()->packets, 6u);
  while (auto pause = h.est->Pace(h.now())) h.advance(Millis(*pause));
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].header.sequence_number, 2);
  // transport-wide numbers follow the order in which packets leave the pacer
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].tw(), i);
}

TEST(StreamWriters, KeyFrameFlag) {
  Config c = Paced();
  int tests = 0;
  c.Keyframe = [&](uint8_t pt, std::span<const uint8_t> p) {
    ++tests;
    return pt != 118 && !p.empty() && (p[0] & 0x1F) == 5;
  };
  c.KeyframeParity = 118;
  c.KeyframePacing = 1.0;
  Harness h(c);
  // congestion: 25 of 100 packets lost marks an overflow, which switches key pacing on
  for (uint16_t i = 0; i < 100; ++i) (void)h.write(h.audio, Harness::Header(2, i), 100);
  h.advance(100);
  std::vector<double> arrivals(100, 50);
  for (int i = 0; i < 25; ++i) arrivals[size_t(i) * 4] = -1;
  h.feedback(0, arrivals);

  struct Step {
    uint8_t pt;
    uint32_t ts;
    uint8_t first;
    bool key;
    bool tested;
    const char* what;
  };
  const Step steps[] = {
      {118, 3000, 0x65, false, true, "parity before any key frame: the test says no"},
      {102, 3000, 0x65, true, true, "IDR slice"},
      {102, 3000, 0x41, false, true, "another slice of the frame"},
      {118, 3000, 0x00, true, false, "parity with the key frame's timestamp"},
      {118, 6000, 0x65, false, false, "parity of another frame"},
      {102, 6000, 0x41, false, true, "delta frame"},
  };
  uint16_t seq = 0;
  for (const Step& s : steps) {
    int64_t before = h.est->PacerState()->keyQueued;
    int testsBefore = tests;
    (void)h.write(h.video, Harness::Header(1, seq++, s.pt, s.ts), 500, s.first);
    EXPECT_EQ(h.est->PacerState()->keyQueued - before, s.key ? 512 : 0) << s.what;
    EXPECT_EQ(tests - testsBefore, s.tested ? 1 : 0) << s.what;
  }
  // a resend is never a key-frame packet and never asks the test
  int testsBefore = tests;
  int64_t before = h.est->PacerState()->keyQueued;
  (void)h.write(h.video, Harness::Header(1, 1, 102, 3000), 500, 0x65);
  EXPECT_EQ(h.est->PacerState()->keyQueued, before);
  EXPECT_EQ(tests, testsBefore);
}

TEST(StreamWriters, WithoutKeyPacingNothingIsKey) {
  Config c = Paced();
  int tests = 0;
  c.Keyframe = [&](uint8_t, std::span<const uint8_t>) { return ++tests, true; };
  c.KeyframePacing = 0;
  Harness h(c);
  (void)h.write(h.video, Harness::Header(1, 0), 500, 0x65);
  EXPECT_EQ(tests, 0);
  EXPECT_EQ(h.est->PacerState()->keyQueued, 0);
}

}  // namespace
}  // namespace orvy::bwe
