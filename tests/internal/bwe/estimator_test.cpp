#include "internal/bwe/estimator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "estimator_fixture.h"

namespace orvy::bwe {
namespace {

using testing::Harness;
using testing::L;
using testing::Ms;
using testing::TestConfig;

TEST(Estimator, NewChecksTheBounds) {
  Config c = TestConfig();
  c.Min = 2'000'000;
  c.Max = 1'000'000;
  EXPECT_FALSE(New(c).ok());
  c.Min = -1;
  EXPECT_FALSE(New(c).ok());
  EXPECT_TRUE(New(TestConfig()).ok());
}

TEST(Estimator, MissingFeedbackCutsOnceASecond) {
  struct Case {
    int64_t min;
    std::vector<int64_t> targets;  // after each cut
  };
  const Case cases[] = {
      {250'000, {800'000, 640'000, 512'000}},
      {700'000, {800'000, 700'000}},  // never below Min; an unchanged target is no change
  };
  for (const Case& c : cases) {
    Config cfg = TestConfig();
    cfg.Min = c.min;
    Harness h(cfg);
    std::vector<std::pair<double, int64_t>> changes;
    h.est->OnTargetBitrateChange([&](int64_t t) { changes.emplace_back(h.nowMs(), t); });
    (void)h.write(h.audio, Harness::Header(2, 0));
    h.advance(50);
    h.feedback(0, {10});
    EXPECT_EQ(h.est->GetTargetBitrate(), 1'000'000);
    for (int i = 1; i <= 35; ++i) {  // 3.5 s of packets without feedback
      h.advance(100);
      (void)h.write(h.audio, Harness::Header(2, uint16_t(i)));
    }
    ASSERT_EQ(changes.size(), c.targets.size()) << c.min;
    for (size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].second, c.targets[i]);
      // just after 1, 2 and 3 s since the first unanswered packet (at 150 ms)
      EXPECT_DOUBLE_EQ(changes[i].first, 150 + 1100 * double(i + 1));
    }
    EXPECT_EQ(h.est->Snapshot().State, "hold");
  }
}

TEST(Estimator, NoCutBeforeTheFirstFeedback) {
  Harness h;
  for (int i = 0; i < 50; ++i) {
    h.advance(100);
    (void)h.write(h.audio, Harness::Header(2, uint16_t(i)));
  }
  EXPECT_EQ(h.est->GetTargetBitrate(), 1'000'000);
}

TEST(Estimator, AllLostFeedback) {
  Harness h;
  for (int i = 0; i < 20; ++i) (void)h.write(h.audio, Harness::Header(2, uint16_t(i)));
  h.advance(100);
  h.feedback(0, std::vector<double>(20, -1));
  bwe::Snapshot s = h.est->Snapshot();
  EXPECT_EQ(s.RTT, Ms(200));  // no sample
  EXPECT_EQ(s.Acked, 0);
  EXPECT_EQ(s.State, "increase");
  EXPECT_EQ(s.Feedback, h.now());
  EXPECT_FALSE(IsSet(s.LossAt));  // the window is younger than 500 ms
  // loss control counted them: the next report closes a window of 25, all lost
  for (int i = 20; i < 25; ++i) (void)h.write(h.audio, Harness::Header(2, uint16_t(i)));
  h.advance(500);
  h.feedback(20, std::vector<double>(5, -1));
  s = h.est->Snapshot();
  EXPECT_DOUBLE_EQ(s.Loss, 1.0);
  EXPECT_EQ(s.LossAt, h.now());
  EXPECT_EQ(s.LossTarget, 500'000);
  EXPECT_EQ(s.Target, 500'000);
  EXPECT_EQ(s.DelayTarget, 1'000'000);
}

TEST(Estimator, RoundTripWindow) {
  Harness h;
  // sent at 0, reported at 120: the sample is 120 ms
  (void)h.write(h.audio, Harness::Header(2, 0));
  h.at(120);
  h.feedback(0, {1000});
  EXPECT_EQ(h.est->Snapshot().RTT, Ms(120));
  // a later, longer sample does not replace the smaller one within 5 s...
  h.at(1000);
  (void)h.write(h.audio, Harness::Header(2, 1));
  h.at(1300);
  h.feedback(1, {2000});
  EXPECT_EQ(h.est->Snapshot().RTT, Ms(120));
  // ...and takes over when it has aged out
  h.at(5200);
  (void)h.write(h.audio, Harness::Header(2, 2));
  h.at(5500);
  h.feedback(2, {6000});
  EXPECT_EQ(h.est->Snapshot().RTT, Ms(300));
  // the sample is the smallest positive one, corrected for when each packet arrived
  h.at(6000);
  (void)h.write(h.audio, Harness::Header(2, 3));
  h.at(6010);
  (void)h.write(h.audio, Harness::Header(2, 4));
  h.at(6250);
  h.feedback(3, {7000, 7200});  // the second waited 190 ms less at the receiver's end
  EXPECT_EQ(h.est->Snapshot().RTT, Ms(50));
}

TEST(Estimator, StatsMap) {
  Harness h;
  Stats st = h.est->GetStats();
  ASSERT_EQ(st.size(), 7u);
  EXPECT_EQ(std::get<int64_t>(st.at("lossTargetBitrate")), 1'000'000);
  EXPECT_EQ(std::get<double>(st.at("averageLoss")), 0);
  EXPECT_EQ(std::get<int64_t>(st.at("delayTargetBitrate")), 1'000'000);
  EXPECT_EQ(std::get<std::string>(st.at("usage")), "normal");
  EXPECT_EQ(std::get<std::string>(st.at("state")), "increase");
  EXPECT_EQ(std::get<int64_t>(st.at("ackedBitrate")), 0);
  EXPECT_DOUBLE_EQ(std::get<double>(st.at("rtt")), 0.2);
}

TEST(Estimator, ResetRaisesAndStartsOver) {
  Harness h;
  h.est->Reset(3'000'000);
  bwe::Snapshot s = h.est->Snapshot();
  EXPECT_EQ(s.Target, 3'000'000);
  EXPECT_EQ(s.DelayTarget, 3'000'000);
  EXPECT_EQ(s.LossTarget, 3'000'000);
  EXPECT_TRUE(s.Starting);
  EXPECT_EQ(s.State, "increase");
  // below the targets: nothing moves but the start phase
  Harness g;
  g.est->Reset(100'000);
  s = g.est->Snapshot();
  EXPECT_EQ(s.Target, 1'000'000);
  EXPECT_TRUE(s.Starting);
  // never above Max
  Harness f;
  f.est->Reset(100'000'000);
  EXPECT_EQ(f.est->GetTargetBitrate(), 64'000'000);
}

TEST(Estimator, ChangeCallbackRunsWithNoLockHeld) {
  Harness h;
  std::vector<int64_t> seen;
  h.est->OnTargetBitrateChange([&](int64_t t) {
    seen.push_back(h.est->GetTargetBitrate());
    (void)h.est->Snapshot();
    EXPECT_EQ(t, seen.back());
  });
  h.est->Reset(2'000'000);
  h.est->Reset(2'000'000);  // no change, no call
  EXPECT_EQ(seen, (std::vector<int64_t>{2'000'000}));
}

TEST(Estimator, ClosedEstimator) {
  Config c = TestConfig();
  c.PacingFactor = 2.5;
  c.ManualPacing = true;
  Harness h(c);
  (void)h.write(h.audio, Harness::Header(2, 0));
  ASSERT_TRUE(h.est->Close().ok());
  EXPECT_TRUE(h.est->Close().ok());
  // the video writer hands packets to the closed pacer, which drops them
  auto r = h.write(h.video, Harness::Header(1, 0), 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1012u);
  EXPECT_EQ(h.est->PacerState()->packets, 0u);
  EXPECT_FALSE(h.est->Pace(h.now()).has_value());
  EXPECT_EQ(h.sentCount(), 1u);
  // audio still goes straight out
  (void)h.write(h.audio, Harness::Header(2, 1));
  EXPECT_EQ(h.sentCount(), 2u);
  // feedback changes nothing; no missing-feedback cut; probes refused
  h.advance(100);
  h.feedback(0, {10, 20});
  bwe::Snapshot s = h.est->Snapshot();
  EXPECT_FALSE(IsSet(s.Feedback));
  EXPECT_EQ(s.RTT, Ms(200));
  EXPECT_EQ(s.Target, 1'000'000);
  EXPECT_FALSE(h.est->Probe(Ms(100)));
}

TEST(Estimator, SnapshotPacerDelayOnTheSameClock) {
  Config c = TestConfig();
  c.PacingFactor = 2.5;
  c.ManualPacing = true;
  Harness h(c);
  (void)h.write(h.video, Harness::Header(1, 0));
  h.advance(30);
  EXPECT_EQ(h.est->Snapshot().PacerDelay, Ms(30));
  while (auto pause = h.est->Pace(h.now())) h.advance(Millis(*pause));
  EXPECT_EQ(h.est->Snapshot().PacerDelay, Duration::zero());
  EXPECT_EQ(h.sentCount(), 1u);
}

// ---- threads (run under TSan by scripts/test) ----

TEST(Estimator, ThreadedUse) {
  Config c = TestConfig();
  c.PacingFactor = 2.5;
  c.Now = {};
  auto est = *New(c);
  std::atomic<int> written{0};
  auto stamper = std::make_shared<sim::Stamper>(testing::kTw, [&](const rtc::RtpHeader&, std::span<const uint8_t> p) {
    ++written;
    return Result<size_t>(p.size());
  });
  // the stamper is shared by every stream, as the stack's step is: serialise it
  struct Locked : RtpWriter {
    std::shared_ptr<RtpWriter> next;
    std::mutex mu;
    Result<size_t> Write(rtc::RtpHeader& h, std::span<const uint8_t> p, const Attributes& a) override {
      std::lock_guard lk(mu);
      return next->Write(h, p, a);
    }
  };
  auto locked = std::make_shared<Locked>();
  locked->next = stamper;
  StreamInfo v{"video/H264", 1, {{std::string(kTransportWideUri), testing::kTw}}};
  StreamInfo a{"audio/opus", 2, {{std::string(kTransportWideUri), testing::kTw}}};
  auto video = est->AddStream(v, locked);
  auto audio = est->AddStream(a, locked);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::vector<uint8_t> p(800);
    for (uint16_t i = 0; i < 300; ++i) {
      rtc::RtpHeader h = Harness::Header(1, i);
      (void)video->Write(h, p, {});
      if (i % 10 == 0) (void)video->Write(h, p, {});  // a retransmission
    }
  });
  threads.emplace_back([&] {
    std::vector<uint8_t> p(100);
    for (uint16_t i = 0; i < 300; ++i) {
      rtc::RtpHeader h = Harness::Header(2, i);
      (void)audio->Write(h, p, {});
    }
  });
  threads.emplace_back([&] {
    for (uint16_t base = 0; !stop; base = uint16_t(base + 10)) {
      std::vector<rtc::RtcpPacket> batch{sim::MakeFeedback(base, std::vector<int64_t>(10, 1000))};
      (void)est->WriteRTCP(batch);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)est->Snapshot();
      (void)est->GetStats();
      std::this_thread::yield();
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  ASSERT_TRUE(est->Close().ok());
  EXPECT_GE(written.load(), 300);
}

TEST(Estimator, CloseJoinsThePacerWithNoLockHeld) {
  Config c = TestConfig();
  c.PacingFactor = 2.5;
  c.Now = {};
  auto est = *New(c);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto stamper = std::make_shared<sim::Stamper>(testing::kTw, [&](const rtc::RtpHeader&, std::span<const uint8_t> p) {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Result<size_t>(p.size());
  });
  StreamInfo v{"video/H264", 1, {{std::string(kTransportWideUri), testing::kTw}}};
  auto video = est->AddStream(v, stamper);
  std::vector<uint8_t> p(500);
  for (uint16_t i = 0; i < 10; ++i) {
    rtc::RtpHeader h = Harness::Header(1, i);
    (void)video->Write(h, p, {});
  }
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
  }
  // the pacing thread is inside a sender; once released it records the packet, which
  // takes the estimator's lock: Close must not hold it while joining
  std::thread closer([&] { (void)est->Close(); });
  while (est->PacerState()->packets != 0) std::this_thread::yield();
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  closer.join();
  // after close, new video packets are dropped at once
  rtc::RtpHeader h = Harness::Header(1, 100);
  auto r = video->Write(h, p, {});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(est->PacerState()->packets, 0u);
}

}  // namespace
}  // namespace orvy::bwe
