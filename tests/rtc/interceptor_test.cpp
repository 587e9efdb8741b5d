// The steps of the processing chain on their own: fake writers and readers around them,
// time passed in.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "rtc/bytes.h"
#include "rtc/congestion_control.h"
#include "rtc/interceptor_chain.h"
#include "rtc/nack_generator.h"
#include "rtc/nack_responder.h"
#include "rtc/receive_statistics.h"
#include "rtc/receive_stats.h"
#include "rtc/receiver_reports.h"
#include "rtc/sender_reports.h"
#include "rtc/twcc_feedback.h"
#include "rtc/twcc_stamper.h"
#include "stub_estimator.h"

namespace orvy::rtc {
namespace {

using namespace std::chrono_literals;

// The header extension id under which the tests put and look for the transport-wide number;
// Stream() advertises the same one.
constexpr uint8_t kTwccId = 5;

// A stream as negotiated, with NACK and transport-wide numbers unless a test takes them away. The
// steps decide from this description whether to wrap a stream at all.
StreamInfo Stream(uint32_t ssrc, bool nack = true, uint32_t clock_rate = 90000) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = 102;
  info.mime_type = "video/H264";
  info.clock_rate = clock_rate;
  if (nack) info.feedback = {{"nack", ""}, {"nack", "pli"}};
  info.header_extensions = {{std::string(kTransportCcUri), kTwccId}};
  return info;
}

struct Written {
  RtpHeader header;
  std::vector<uint8_t> payload;
};

// Stands for the end of the sending chain. It copies the header and payload, since the caller may
// reuse or change both after the call.
class RecordingWriter final : public RtpWriter {
 public:
  Result<size_t> Write(RtpHeader& header, std::span<const uint8_t> payload, const Attributes&) override {
    std::lock_guard lock(mu_);
    written_.push_back({header, {payload.begin(), payload.end()}});
    return payload.size();
  }
  // Returns a copy made under the lock, so a test can hold the result while more is written.
  std::vector<Written> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Written> written_;
};

// Serves as either end of the RTCP path: what a step sends through Write and what it passes on
// through Read land in the same list. It has no lock, so it suits tests that drive the steps on
// their own thread.
class RecordingRtcp final : public RtcpWriter, public RtcpReader {
 public:
  Status Write(std::span<const RtcpPacket> batch) override {
    packets.insert(packets.end(), batch.begin(), batch.end());
    return Ok();
  }
  void Read(std::span<const RtcpPacket> batch, SteadyTime) override {
    packets.insert(packets.end(), batch.begin(), batch.end());
  }
  std::vector<RtcpPacket> packets;
};

class CountingReader final : public RtpReader {
 public:
  void Read(const RtpPacket&, SteadyTime) override { ++count; }
  int count = 0;
};

RtpHeader Header(uint32_t ssrc, uint16_t seq, uint32_t timestamp = 0) {
  RtpHeader h;
  h.ssrc = ssrc;
  h.payload_type = 102;
  h.sequence_number = seq;
  h.timestamp = timestamp;
  return h;
}

RtpPacket Packet(uint32_t ssrc, uint16_t seq, uint32_t timestamp = 0) {
  RtpPacket p;
  p.header = Header(ssrc, seq, timestamp);
  p.payload = {1, 2, 3};
  return p;
}

// Gives nullopt both when the extension is absent and when it is shorter than two bytes.
std::optional<uint16_t> TwccNumber(const RtpHeader& h) {
  const std::vector<uint8_t>* n = h.GetExtension(kTwccId);
  if (!n || n->size() < 2) return std::nullopt;
  return LoadU16(n->data());
}

// Unwraps a factory's result and casts it to the concrete step, so tests can call methods that the
// Interceptor interface lacks. Uses EXPECT because ASSERT cannot be used in a function that
// returns a value. A factory that made another type yields null.
template <class Step>
std::shared_ptr<Step> Make(const Result<std::shared_ptr<Interceptor>>& made) {
  EXPECT_TRUE(made.ok());
  return std::dynamic_pointer_cast<Step>(*made);
}

TEST(TwccStamper, OneCounterForEveryStreamAndANewNumberForAResend) {
  auto stamper = Make<TwccStamper>(TwccStamper::Factory()({}));
  auto sink = std::make_shared<RecordingWriter>();
  auto a = stamper->BindLocalStream(Stream(1), sink);
  auto b = stamper->BindLocalStream(Stream(2), sink);
  StreamInfo plain = Stream(3);
  plain.header_extensions.clear();
  auto c = stamper->BindLocalStream(plain, sink);
  // The very same writer comes back, so a stream without the extension pays for no extra layer.
  EXPECT_EQ(c, sink);  // nothing to stamp without the extension

  std::vector<uint8_t> payload = {9};
  // Two streams take turns, and the last write repeats sequence number 10 of stream 1. It has to
  // get number 4, not the 1 it carried before: a resend is a new packet on the wire.
  for (auto [writer, ssrc, seq] : {std::tuple{a, 1u, 10}, {b, 2u, 500}, {a, 1u, 11}, {a, 1u, 10}}) {
    RtpHeader h = Header(ssrc, uint16_t(seq));
    ASSERT_TRUE(writer->Write(h, payload, {}).ok());
    EXPECT_EQ(TwccNumber(h), TwccNumber(sink->written().back().header));  // written into the caller's header
  }
  std::vector<uint16_t> numbers;
  for (const Written& w : sink->written()) numbers.push_back(*TwccNumber(w.header));
  EXPECT_EQ(numbers, (std::vector<uint16_t>{1, 2, 3, 4}));
}

// Sends five packets, then asks for three, and reads the resends at the end of what the writer
// below received.
TEST(NackResponder, ResendsOnTheSameSsrcAndNumberWithoutTheTransportWideNumber) {
  auto responder = Make<NackResponder>(NackResponder::Factory()({}));
  auto below = std::make_shared<RecordingWriter>();
  auto writer = responder->BindLocalStream(Stream(7), below);
  EXPECT_EQ(responder->BindLocalStream(Stream(8, /*nack=*/false), below), below);

  for (uint16_t seq = 100; seq < 105; ++seq) {
    RtpHeader h = Header(7, seq);
    // A two-byte big-endian number; the high byte stays 0 because the sequence numbers are below
    // 256.
    uint8_t number[2] = {0, uint8_t(seq)};
    ASSERT_TRUE(h.SetExtension(kTwccId, number).ok());  // as a stamper above would leave it
    std::vector<uint8_t> payload = {uint8_t(seq)};
    ASSERT_TRUE(writer->Write(h, payload, {}).ok());
  }
  GenericNack nack{1, 7, GenericNack::PairsFor(std::vector<uint16_t>{101, 103, 99})};
  EXPECT_EQ(responder->OnNack(nack), 2u);  // 99 was never sent
  auto written = below->written();
  // Five originals and two resends, so the resends are at positions 5 and 6.
  ASSERT_EQ(written.size(), 7u);
  for (size_t i : {5, 6}) {
    EXPECT_EQ(written[i].header.ssrc, 7u);
    // A repeated number would tell the far end that one packet arrived twice; the resend leaves
    // without one.
    EXPECT_EQ(TwccNumber(written[i].header), std::nullopt);
  }
  EXPECT_EQ(written[5].header.sequence_number, 101);
  EXPECT_EQ(written[5].payload, std::vector<uint8_t>{101});
  EXPECT_EQ(written[6].header.sequence_number, 103);
  // Another SSRC's NACK, or one for a stream without NACK, resends nothing.
  EXPECT_EQ(responder->OnNack({1, 8, GenericNack::PairsFor(std::vector<uint16_t>{101})}), 0u);
}

TEST(NackResponder, KeepsTheLast4096PacketsAndAnswersNacksFromTheRtcpPath) {
  auto responder = Make<NackResponder>(NackResponder::Factory()({}));
  auto below = std::make_shared<RecordingWriter>();
  auto writer = responder->BindLocalStream(Stream(7), below);
  auto rtcp_sink = std::make_shared<RecordingRtcp>();
  auto rtcp = responder->BindRtcpReader(rtcp_sink);
  std::vector<uint8_t> payload = {1};
  // 65000 .. 65535, 0 .. 3999: 4536 packets across the wrap.
  for (uint32_t i = 0; i < 4536; ++i) {
    // The cast does the wrap: i = 535 gives 65535 and i = 536 gives 0.
    RtpHeader h = Header(7, uint16_t(65000 + i));
    ASSERT_TRUE(writer->Write(h, payload, {}).ok());
  }
  size_t before = below->written().size();
  // Of 4536 packets the oldest 440 are gone, 65000 to 65439. So 65440 is the oldest still kept,
  // 65439 is just past the edge, and 3999 is the newest.
  std::vector<RtcpPacket> batch = {GenericNack{1, 7, GenericNack::PairsFor(std::vector<uint16_t>{65439, 65440, 3999})}};
  // The request comes through the RTCP reader instead of OnNack, which covers the path a running
  // connection uses. The resends go out during this call.
  rtcp->Read(batch, SteadyTime{});
  auto written = below->written();
  ASSERT_EQ(written.size(), before + 2);  // 65439 is the 4097th newest: gone
  EXPECT_EQ(written[before].header.sequence_number, 65440);
  EXPECT_EQ(written[before + 1].header.sequence_number, 3999);
  EXPECT_EQ(rtcp_sink->packets.size(), 1u);  // and the batch travels on
}

// A generator watching stream 5, with a reader to feed it. The members are initialised in order
// and `reader` uses the two before it, so their order matters. 99 is the SSRC its NACKs are sent
// from.
struct NackSetup {
  std::shared_ptr<NackGenerator> generator = Make<NackGenerator>(
      NackGenerator::Factory({.log_size = 2048, .interval = 20ms, .max_nacks_per_packet = 12})({nullptr, 99, {}}));
  std::shared_ptr<CountingReader> sink = std::make_shared<CountingReader>();
  std::shared_ptr<RtpReader> reader = generator->BindRemoteStream(Stream(5), sink);
  void Arrive(uint16_t seq) { reader->Read(Packet(5, seq), SteadyTime{}); }
  // Collects what is due, in order. This is not a plain query: each call to Due() counts as one
  // request for each missing number and uses up one of its twelve tries.
  std::vector<uint16_t> Asked() {
    std::vector<uint16_t> out;
    for (const RtcpPacket& p : generator->Due()) {
      const auto& nack = std::get<GenericNack>(p);
      EXPECT_EQ(nack.sender_ssrc, 99u);
      EXPECT_EQ(nack.media_ssrc, 5u);
      for (uint16_t s : nack.SequenceNumbers()) out.push_back(s);
    }
    return out;
  }
};

// Leaves gaps on both sides of the sequence wrap, fills some and counts how often the rest are
// asked for.
TEST(NackGenerator, AsksForGapsUntilTheyFillAtMostTwelveTimes) {
  NackSetup s;
  for (uint16_t seq : {65533, 65534, 1, 2, 5}) s.Arrive(seq);  // 65535, 0, 3 and 4 missing across the wrap
  EXPECT_EQ(s.sink->count, 5);
  // Order follows the stream, not the value: 65535 comes before 0 because the wrap lies between
  // them.
  EXPECT_EQ(s.Asked(), (std::vector<uint16_t>{65535, 0, 3, 4}));
  s.Arrive(0);  // a repair (RTX arrives unwrapped, as the packet it repairs)
  s.Arrive(3);
  EXPECT_EQ(s.Asked(), (std::vector<uint16_t>{65535, 4}));
  // Two requests have been made above and this loop makes ten more, i = 2 to 11, which brings
  // 65535 and 4 to twelve each.
  for (int i = 2; i < 12; ++i) EXPECT_EQ(s.Asked().size(), 2u);
  EXPECT_TRUE(s.Asked().empty());  // asked twelve times: given up
  s.Arrive(6);
  // 6 follows 5 directly and opens no gap; 8 leaves out 7. The numbers given up earlier do not
  // come back with it.
  s.Arrive(8);
  EXPECT_EQ(s.Asked(), (std::vector<uint16_t>{7}));  // a new gap is asked for afresh

  // A stream that did not negotiate NACK is not watched.
  auto sink = std::make_shared<CountingReader>();
  EXPECT_EQ(s.generator->BindRemoteStream(Stream(6, /*nack=*/false), sink), sink);
}

// Checks the same logic through Tick, which writes what is due to the bound RTCP writer and writes
// nothing at all when no number is missing.
TEST(NackGenerator, SendsItsNacksOnTick) {
  NackSetup s;
  auto rtcp = std::make_shared<RecordingRtcp>();
  s.generator->BindRtcpWriter(rtcp);
  s.generator->Tick(SteadyTime{});
  EXPECT_TRUE(rtcp->packets.empty());  // nothing missing: nothing sent
  s.Arrive(1);
  s.Arrive(3);
  s.generator->Tick(SteadyTime{});
  ASSERT_EQ(rtcp->packets.size(), 1u);
  EXPECT_EQ(std::get<GenericNack>(rtcp->packets[0]).SequenceNumbers(), std::vector<uint16_t>{2});
  // Number 2 is still missing at this point. Unbinding has to forget it, or the next tick would
  // ask for it again.
  s.generator->UnbindRemoteStream(Stream(5));
  rtcp->packets.clear();
  s.generator->Tick(SteadyTime{});
  EXPECT_TRUE(rtcp->packets.empty());
}

// Times counted from the clock's zero point, so arrival times in the tests are exact and do not
// depend on the real clock.
SteadyTime At(std::chrono::microseconds t) { return SteadyTime{} + t; }

// The fraction is lost * 256 / expected: one lost of four gives 256 / 4 = 64. A duplicate makes
// received exceed expected, so lost goes to -1 while the fraction stops at 0. Across the wrap, the
// second 1 counts as 65537, and 65534 to 65537 makes four expected. A single jump to 40000 is left
// out altogether, but when 40001 follows it, the counts restart from there and the earlier packets
// no longer count.
TEST(ReceiveStatistics, CountsLossAsRfc3550AppendixA3) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    int64_t received, expected, lost;
    uint32_t extended_highest;
    uint8_t fraction;
  };
  std::vector<Case> cases = {
      {"in order", {10, 11, 12, 13}, 4, 4, 0, 13, 0},
      {"one of four lost", {10, 11, 13}, 3, 4, 1, 13, 64},
      {"late packet fills", {10, 12, 11}, 3, 3, 0, 12, 0},
      {"duplicate", {10, 11, 11, 12}, 4, 3, -1, 12, 0},
      {"across the wrap", {65534, 65535, 1}, 3, 4, 1, 65536 + 1, 64},
      {"stray jump ignored", {10, 11, 40000, 12}, 3, 3, 0, 12, 0},
      {"jump believed when followed", {10, 11, 40000, 40001}, 1, 1, 0, 40001, 0},  // counting starts again
  };
  for (const Case& c : cases) {
    ReceiveStatistics s(90000);
    // Timestamp and arrival time stay fixed because only the sequence numbers matter in this test.
    for (uint16_t seq : c.seqs) s.OnPacket(seq, 0, SteadyTime{});
    EXPECT_EQ(s.received(), c.received) << c.name;
    EXPECT_EQ(s.expected(), c.expected) << c.name;
    EXPECT_EQ(s.lost(), c.lost) << c.name;
    EXPECT_EQ(s.extended_highest(), c.extended_highest) << c.name;
    EXPECT_EQ(s.TakeFractionLost(), c.fraction) << c.name;
    // Taking the fraction also starts a new interval, so a second call with no packets in between
    // gives 0. The totals checked above are not reset.
    EXPECT_EQ(s.TakeFractionLost(), 0) << c.name << ": the fraction is since the last report";
  }
}

TEST(ReceiveStatistics, JitterAsRfc3550AppendixA8) {
  // Packets every 20 ms (960 units at 48 kHz); arrivals alternate 0 and +2 ms late: each
  // transit change is 96 units, and J += (|D| - J) / 16 converges on 96.
  ReceiveStatistics s(48000);
  // The same filter in floating point, as the reference. It begins with the second packet, because
  // a change in transit needs two.
  double expect = 0;
  for (int i = 0; i < 200; ++i) {
    auto late = (i % 2) ? 2000us : 0us;
    // 20000 us apart is exactly 960 units, so the only variation is the added 2000 us, which is 96
    // units at 48 kHz.
    s.OnPacket(uint16_t(i), uint32_t(i * 960), At(std::chrono::microseconds(i * 20000) + late));
    if (i > 0) expect += (96 - expect) / 16;
  }
  // One unit of tolerance leaves room for integer rounding in the implementation.
  EXPECT_NEAR(s.jitter_units(), expect, 1);
  EXPECT_NEAR(s.jitter_seconds(), expect / 48000, 1e-5);
  // Steady arrivals, with the RTP timestamp wrapping at 2^32: no jitter.
  ReceiveStatistics steady(90000);
  for (int i = 0; i < 50; ++i) {
    // The timestamp starts 4096 units below the wrap and passes it at i = 2, after 6000 units.
    // Differences have to be taken modulo 2^32, or that step would look like a huge jump. 33333 us
    // is 2999.97 units rather than 3000, hence the limit of 1 and not 0.
    steady.OnPacket(uint16_t(i), uint32_t(0xFFFFF000u + uint32_t(i) * 3000), At(std::chrono::microseconds(i * 33333)));
  }
  EXPECT_LE(steady.jitter_units(), 1u);
}

// Feeds a stream with one gap and a sender report, then reads the block the step builds for it.
TEST(ReceiverReports, ReportEachStreamWithLossAndTheLastSenderReport) {
  auto rr = Make<ReceiverReports>(ReceiverReports::Factory(1s)({nullptr, 42, {}}));
  auto rtcp_sink = std::make_shared<RecordingRtcp>();
  auto rtcp = rr->BindRtcpReader(rtcp_sink);
  auto reader = rr->BindRemoteStream(Stream(5), std::make_shared<CountingReader>());
  // A bound stream that has received nothing gives no report at all, not an empty one.
  EXPECT_TRUE(rr->Due(At(0s)).empty());  // nothing arrived yet
  for (uint16_t seq : {1, 2, 4}) reader->Read(Packet(5, seq), At(0s));
  SenderReport sr;
  sr.ssrc = 5;
  sr.ntp_time = 0x0001234567890000ull;
  std::vector<RtcpPacket> batch = {sr};
  // The sender report arrives at 1 s. The step keeps its time stamp and the arrival time for the
  // block it sends later.
  rtcp->Read(batch, At(1s));
  auto due = rr->Due(At(1500ms));
  ASSERT_EQ(due.size(), 1u);
  const auto& report = std::get<ReceiverReport>(due[0]);
  EXPECT_EQ(report.ssrc, 42u);
  ASSERT_EQ(report.reports.size(), 1u);
  const ReceptionReport& b = report.reports[0];
  EXPECT_EQ(b.ssrc, 5u);
  // Numbers 1, 2 and 4 arrived: four expected, one lost, 256 / 4 = 64.
  EXPECT_EQ(b.fraction_lost, 64);
  EXPECT_EQ(b.total_lost, 1);
  EXPECT_EQ(b.highest_sequence, 4u);
  EXPECT_EQ(b.last_sender_report, CompactNtp(sr.ntp_time));
  // From 1 s to 1.5 s, in units of 1/65536 s: 32768.
  EXPECT_EQ(b.delay, 65536u / 2);  // held half a second
}

// Checks both halves of the step: the reports it builds from packets written through it, and the
// round trip it works out from the far end's answer.
TEST(SenderReports, ReportWhatWasSentAndMeasureTheRoundTrip) {
  uint64_t ntp = 0x0000100000000000ull;  // 4096 s
  SteadyTime now = At(10s);
  // Both clocks read the locals by reference, so the test can move NTP time on its own without
  // touching the steady clock.
  ChainClock clock{[&] { return now; }, [&] { return ntp; }};
  auto step = Make<SenderReports>(SenderReports::Factory(1s)({nullptr, 42, clock}));
  auto writer = step->BindLocalStream(Stream(7), std::make_shared<RecordingWriter>());
  // The returned writer is not used: the stream is known to the step but has sent nothing.
  step->BindLocalStream(Stream(8), std::make_shared<RecordingWriter>());
  std::vector<uint8_t> payload(100);
  for (int i = 0; i < 3; ++i) {
    RtpHeader h = Header(7, uint16_t(i), 90000 + uint32_t(i) * 3000);
    ASSERT_TRUE(writer->Write(h, payload, {}).ok());
  }
  auto due = step->Due(now + 100ms);
  ASSERT_EQ(due.size(), 1u);  // stream 8 has sent nothing
  const auto& sr = std::get<SenderReport>(due[0]);
  EXPECT_EQ(sr.ssrc, 7u);
  EXPECT_EQ(sr.ntp_time, ntp);
  EXPECT_EQ(sr.packet_count, 3u);
  // Payload bytes only, 3 * 100; headers are not counted.
  EXPECT_EQ(sr.octet_count, 300u);
  // The last packet has timestamp 90000 + 2 * 3000 = 96000. 100 ms at 90 kHz adds 9000, so the
  // report's RTP time matches its NTP time instead of the last packet's.
  EXPECT_EQ(sr.rtp_time, 96000u + 9000u);  // carried 100 ms past the last packet

  // The far end held our report 10 ms and answered; it arrives 30 ms after we sent it.
  EXPECT_EQ(step->round_trip(), std::nullopt);
  auto rtcp = step->BindRtcpReader(std::make_shared<RecordingRtcp>());
  ReceptionReport block;
  block.ssrc = 7;
  // The far end echoes the shortened time of our report; the step needs it to know when that
  // report left.
  block.last_sender_report = CompactNtp(sr.ntp_time);
  block.delay = 655;  // 10 ms in 1/65536 s
  // 30 ms as a 32.32 fixed-point value. The steady clock is left alone, so the result must come
  // from NTP time.
  ntp += (uint64_t(30) << 32) / 1000;
  auto report = [](const ReceptionReport& b) {
    ReceiverReport r;
    r.ssrc = 1;
    r.reports = {b};
    return std::vector<RtcpPacket>{r};
  };
  auto batch = report(block);
  rtcp->Read(batch, now);
  ASSERT_TRUE(step->round_trip().has_value());
  // 30 ms elapsed less 10 ms held leaves 20 ms, or 20000 us. The tolerance covers rounding: 655 /
  // 65536 s is 9.995 ms.
  EXPECT_NEAR(double(step->round_trip()->count()), 20000, 100);
  // A block about someone else's stream measures nothing.
  block.ssrc = 9;
  block.delay = 0;
  batch = report(block);
  rtcp->Read(batch, now);
  EXPECT_NEAR(double(step->round_trip()->count()), 20000, 100);
}

TEST(ReceiveStats, PerSsrcInTheRegistryUntilClose) {
  // Only its address is used, as the key under which the statistics are registered.
  int connection = 0;
  auto stats = Make<ReceiveStats>(ReceiveStats::Factory()({&connection, 1, {}}));
  auto reader = stats->BindRemoteStream(Stream(5), std::make_shared<CountingReader>());
  EXPECT_EQ(inbound_registry::Find(&connection), stats);
  EXPECT_EQ(stats->Get(5), std::nullopt);  // bound, nothing arrived
  for (uint16_t seq : {1, 2, 4, 5}) reader->Read(Packet(5, seq), At(0s));
  // 1, 2, 4 and 5 arrived: four packets received, and one lost, number 3.
  EXPECT_EQ(stats->Get(5), (InboundStats{4, 1, 0}));
  EXPECT_EQ(stats->Get(6), std::nullopt);
  ASSERT_TRUE(stats->Close().ok());
  // Close has to remove the entry, as the key is a bare address that could belong to another
  // object later.
  EXPECT_EQ(inbound_registry::Find(&connection), nullptr);
}

// A step that notes what the chain does with it, for the order checks.
class Probe final : public Interceptor {
 public:
  // The log belongs to the test and must outlive the probe. A period of 0 means that the step is
  // never ticked.
  Probe(std::string name, std::vector<std::string>* log, std::chrono::milliseconds period = 0ms)
      : name_(std::move(name)), log_(log), period_(period) {}

  // Notes the call before passing it on, so the log lists the steps in the order a packet goes
  // through them.
  class Writer final : public RtpWriter {
   public:
    Writer(Probe* p, std::shared_ptr<RtpWriter> next) : p_(p), next_(std::move(next)) {}
    Result<size_t> Write(RtpHeader& h, std::span<const uint8_t> payload, const Attributes& a) override {
      p_->log_->push_back("write " + p_->name_);
      return next_->Write(h, payload, a);
    }
    Probe* p_;
    std::shared_ptr<RtpWriter> next_;
  };
  // The reading counterpart, also logging before it forwards. Like the writer, it holds a bare
  // pointer to its probe, so the chain must keep the probe alive while these are in use.
  class Reader final : public RtpReader {
   public:
    Reader(Probe* p, std::shared_ptr<RtpReader> next) : p_(p), next_(std::move(next)) {}
    void Read(const RtpPacket& packet, SteadyTime at) override {
      p_->log_->push_back("read " + p_->name_);
      next_->Read(packet, at);
    }
    Probe* p_;
    std::shared_ptr<RtpReader> next_;
  };

  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo&, std::shared_ptr<RtpWriter> next) override {
    return std::make_shared<Writer>(this, std::move(next));
  }
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo&, std::shared_ptr<RtpReader> next) override {
    return std::make_shared<Reader>(this, std::move(next));
  }
  std::chrono::milliseconds period() const override { return period_; }
  void Tick(SteadyTime) override { log_->push_back("tick " + name_); }
  Status Close() override {
    log_->push_back("close " + name_);
    return Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::chrono::milliseconds period_;
};

// Three probes share one log, so the order of its entries is the order in which the chain called
// them.
TEST(InterceptorChain, FirstAddedIsInnermostTicksWhenDueAndClosesLastFirst) {
  std::vector<std::string> log;
  SteadyTime now = At(100s);
  std::vector<InterceptorFactory> factories = {
      [&](const ChainContext&) { return MakeStep<Probe>("1", &log, 20ms); },
      [&](const ChainContext&) { return MakeStep<Probe>("2", &log); },
      [&](const ChainContext&) { return MakeStep<Probe>("3", &log, 50ms); },
  };
  // Build reads the clock here, so the periods count from this moment.
  auto chain = InterceptorChain::Build(factories, {nullptr, 1, {[&] { return now; }, nullptr}});
  ASSERT_TRUE(chain.ok());
  auto writer = (*chain)->BindLocalStream(Stream(1), std::make_shared<RecordingWriter>());
  RtpHeader h = Header(1, 1);
  std::vector<uint8_t> payload = {1};
  ASSERT_TRUE(writer->Write(h, payload, {}).ok());
  auto reader = (*chain)->BindRemoteStream(Stream(2), std::make_shared<CountingReader>());
  reader->Read(Packet(2, 1), now);
  // Written packets pass the last added step first and reach the first added one last; packets
  // that arrive go the opposite way.
  EXPECT_EQ(log, (std::vector<std::string>{"write 3", "write 2", "write 1", "read 1", "read 2", "read 3"}));

  log.clear();
  (*chain)->TickDue(now + 10ms);
  (*chain)->TickDue(now + 20ms);
  (*chain)->TickDue(now + 40ms);
  (*chain)->TickDue(now + 50ms);
  // At 10 ms nothing is due. Step 1, with a 20 ms period, ticks at 20 and 40, step 3 at 50, and
  // step 2 has no period.
  EXPECT_EQ(log, (std::vector<std::string>{"tick 1", "tick 1", "tick 3"}));
  log.clear();
  (*chain)->TickDue(now + 300ms);  // late: one tick each, not the ones missed
  EXPECT_EQ(log, (std::vector<std::string>{"tick 1", "tick 3"}));

  log.clear();
  ASSERT_TRUE((*chain)->Close().ok());
  // The second Close succeeds too, but must not reach the steps again: the log holds each close
  // once.
  ASSERT_TRUE((*chain)->Close().ok());
  EXPECT_EQ(log, (std::vector<std::string>{"close 3", "close 2", "close 1"}));
}

// Watches NextWake as streams come and go. A step with a period of its own must still not wake the
// timer while it has nothing to do.
TEST(InterceptorChain, TheTimerWakesOnlyForStepsWithWork) {
  std::vector<std::string> log;
  SteadyTime now = At(100s);
  std::vector<InterceptorFactory> nack_only = {
      NackGenerator::Factory({.log_size = 2048, .interval = 20ms, .max_nacks_per_packet = 12})};
  auto chain = InterceptorChain::Build(nack_only, {nullptr, 1, {[&] { return now; }, nullptr}});
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ((*chain)->NextWake(), std::nullopt) << "no stream to ask repairs for: the timer sleeps";
  auto sink = std::make_shared<CountingReader>();
  (*chain)->BindRemoteStream(Stream(1, /*nack=*/false, 48000), sink);  // a voice: no NACK
  EXPECT_EQ((*chain)->NextWake(), std::nullopt);
  (*chain)->BindRemoteStream(Stream(2), sink);
  // The first stream that negotiated NACK starts the timer, one 20 ms interval from now.
  EXPECT_EQ((*chain)->NextWake(), now + 20ms);
  (*chain)->UnbindRemoteStream(Stream(2));
  EXPECT_EQ((*chain)->NextWake(), std::nullopt);

  // Beside a step with work, the idle one adds no wake of its own.
  std::vector<InterceptorFactory> both = {nack_only[0], [&](const ChainContext&) {
                                            return MakeStep<Probe>("reports", &log, 1000ms);
                                          }};
  auto reports = InterceptorChain::Build(both, {nullptr, 1, {[&] { return now; }, nullptr}});
  ASSERT_TRUE(reports.ok());
  // 1000 ms and not 20: the generator has no stream here, so its shorter interval must not shape
  // the wake time.
  EXPECT_EQ((*reports)->NextWake(), now + 1000ms);
}

// Transport-wide feedback rides on the packets that arrive: the chain's timer sleeps until
// a packet carries a number, is put off while packets come and sends what is left once
// they stop.
TEST(TwccFeedbackSender, ArrivingPacketsSendTheFeedbackAndTheTimerOnlyEndsIt) {
  SteadyTime now = At(100s);
  std::vector<InterceptorFactory> twcc = {TwccFeedbackSender::Factory(50ms)};
  auto chain = InterceptorChain::Build(twcc, {nullptr, 1, {[&] { return now; }, nullptr}});
  ASSERT_TRUE(chain.ok());
  auto rtcp = std::make_shared<RecordingRtcp>();
  (*chain)->BindRtcpWriter(rtcp);
  EXPECT_EQ((*chain)->NextWake(), std::nullopt) << "no stream: nothing to report";
  StreamInfo unnumbered = Stream(6, /*nack=*/false, 48000);
  // Without the extension in its description, the stream can never carry a number, so there is
  // nothing to report about it.
  unnumbered.header_extensions.clear();
  (*chain)->BindRemoteStream(unnumbered, std::make_shared<CountingReader>());
  EXPECT_EQ((*chain)->NextWake(), std::nullopt) << "a stream without transport-wide numbers";
  auto reader = (*chain)->BindRemoteStream(Stream(7, /*nack=*/false, 48000), std::make_shared<CountingReader>());
  EXPECT_EQ((*chain)->NextWake(), std::nullopt) << "numbers negotiated, none seen yet";

  // The numbers reported so far, in feedback order.
  auto reported = [&] {
    std::vector<uint16_t> out;
    for (const RtcpPacket& p : rtcp->packets) {
      std::get<TwccFeedback>(p).ForEachPacket([&](const TwccFeedback::Packet& r) { out.push_back(r.sequence); });
    }
    return out;
  };
  const SteadyTime start = now;
  uint16_t number = 1;
  // Moves the clock, then delivers a packet that carries the next number. RTP sequence and
  // transport-wide number are equal here; the increment comes after both have been set.
  auto arrive = [&](std::chrono::milliseconds at) {
    now = start + at;
    RtpPacket p = Packet(7, number);
    uint8_t wire[2];
    StoreU16(wire, number++);
    ASSERT_TRUE(p.header.SetExtension(kTwccId, wire).ok());
    reader->Read(p, now);
  };
  // A voice: a packet every 20 ms. The one that finds 50 ms passed sends.
  arrive(0ms);
  EXPECT_EQ((*chain)->NextWake(), start + 50ms) << "a packet with a number: the timer keeps its period";
  // Packets at 20, 40 and 60 ms. The one at 60 ms is the first to find 50 ms passed, and its own
  // number, 4, is already in the feedback it sends.
  for (int i = 1; i < 4; ++i) arrive(i * 20ms);
  EXPECT_EQ(reported(), (std::vector<uint16_t>{1, 2, 3, 4})) << "sent by the packet at 60 ms";
  // The period now counts from 60 ms: the packet at 100 ms finds only 40 ms gone, so it is the one
  // at 120 ms that sends.
  for (int i = 4; i < 7; ++i) arrive(i * 20ms);
  EXPECT_EQ(reported(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7})) << "and again at 120 ms";
  EXPECT_EQ((*chain)->NextWake(), start + 120ms + TwccFeedbackSender::kBackstop * 50ms)
      << "the timer is put off while packets send";
  (*chain)->TickDue(start + 150ms);
  // Two messages so far, from 60 and 120 ms. The tick at 150 ms would be due under the plain 50 ms
  // period, but not after the timer was put off.
  EXPECT_EQ(rtcp->packets.size(), 2u) << "a tick before the put-off time sends nothing";

  // The sender stops after one more packet: the timer reports it at the put-off time.
  arrive(140ms);
  // Only 20 ms after the last feedback, so number 8 is held back, and the put-off time does not
  // move either.
  EXPECT_EQ(rtcp->packets.size(), 2u);
  const SteadyTime due = *(*chain)->NextWake();
  EXPECT_EQ(due, start + 120ms + TwccFeedbackSender::kBackstop * 50ms);
  (*chain)->TickDue(due);
  // No later packet came to carry number 8, so the timer is what gets it out.
  EXPECT_EQ(reported(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  (*chain)->UnbindRemoteStream(Stream(7, /*nack=*/false, 48000));
  EXPECT_EQ((*chain)->NextWake(), std::nullopt) << "the numbered stream went";
}

// The first NACK the chain's own timer sends, handed over once.
class FirstNack final : public RtcpWriter {
 public:
  // Called again at each tick while the number stays missing. The flag lets only the first call
  // through, because setting a promise twice throws.
  Status Write(std::span<const RtcpPacket> batch) override {
    std::lock_guard lock(mu_);
    if (!told_ && !batch.empty()) {
      told_ = true;
      sent_.set_value(std::get<GenericNack>(batch[0]).SequenceNumbers());
    }
    return Ok();
  }
  // May be called once only, since a promise hands out a single future.
  std::future<std::vector<uint16_t>> sent() { return sent_.get_future(); }

 private:
  std::mutex mu_;
  bool told_ = false;
  std::promise<std::vector<uint16_t>> sent_;
};

// The one test here that runs the chain's own timer on real time; the others call TickDue or Tick
// themselves.
TEST(InterceptorChain, AStreamBoundWhileTheTimerSleepsWakesIt) {
  std::vector<InterceptorFactory> nack_only = {
      NackGenerator::Factory({.log_size = 2048, .interval = 20ms, .max_nacks_per_packet = 12})};
  auto chain = InterceptorChain::Build(nack_only, {nullptr, 1, {}});
  ASSERT_TRUE(chain.ok());
  auto rtcp = std::make_shared<FirstNack>();
  auto sent = rtcp->sent();
  (*chain)->BindRtcpWriter(rtcp);
  (*chain)->Start();  // nothing to watch: it sleeps
  // Bound after Start, when the timer already sleeps with no wake time. The binding itself has to
  // wake it.
  auto reader = (*chain)->BindRemoteStream(Stream(2), std::make_shared<CountingReader>());
  reader->Read(Packet(2, 1), SteadyClock::now());
  // Number 2 is skipped, which gives the generator something to ask for.
  reader->Read(Packet(2, 3), SteadyClock::now());
  // The request is due after about 20 ms. The 10 s only make a timer that never wakes fail the
  // test instead of hanging it.
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "the timer slept on";
  EXPECT_EQ(sent.get(), std::vector<uint16_t>{2});
  ASSERT_TRUE((*chain)->Close().ok());
}

// Uses a stub estimator that counts what reaches it, so the hook's forwarding can be checked
// without any real bandwidth estimation.
TEST(CongestionControlHook, StreamsGoThroughTheEstimatorAndSeesEveryRtcpBatchFirst) {
  auto estimator = std::make_shared<test::StubEstimator>();
  auto hook = Make<CongestionControlHook>(
      CongestionControlHook::Factory([&]() -> Result<std::shared_ptr<CongestionController>> {
        // Hands the hook the estimator made above, so the test keeps its own pointer for looking
        // at the counters.
        return std::shared_ptr<CongestionController>(estimator);
      })({}));
  auto below = std::make_shared<RecordingWriter>();
  hook->BindLocalStream(Stream(1), below);
  ASSERT_EQ(estimator->streams().size(), 1u);
  EXPECT_EQ(estimator->streams()[0].ssrc, 1u);

  auto sink = std::make_shared<RecordingRtcp>();
  auto reader = hook->BindRtcpReader(sink);
  TwccFeedback fb;
  fb.packet_status_count = 3;
  std::vector<RtcpPacket> batch = {fb, PictureLossIndication{1, 2}};
  reader->Read(batch, SteadyTime{});
  // One batch, although it holds two packets: the estimator gets batches whole. The three statuses
  // come from the feedback's packet_status_count.
  EXPECT_EQ(estimator->batches.load(), 1u);
  EXPECT_EQ(estimator->feedback_statuses.load(), 3u);
  // The hook takes nothing out: both the feedback and the picture loss indication reach the next
  // reader.
  EXPECT_EQ(sink->packets.size(), 2u);
  ASSERT_TRUE(hook->Close().ok());
  EXPECT_EQ(estimator->closes.load(), 1u);

  // A factory that makes nothing fails the chain's build.
  auto none = CongestionControlHook::Factory([]() -> Result<std::shared_ptr<CongestionController>> {
    // A successful result that holds a null pointer. The hook has to treat it as an error, because
    // a build that went through would leave it with no estimator to call.
    return std::shared_ptr<CongestionController>();
  })({});
  EXPECT_FALSE(none.ok());
}

}  // namespace
}  // namespace orvy::rtc
