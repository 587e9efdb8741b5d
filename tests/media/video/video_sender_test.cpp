// The video sender on a recording binding: what it writes is checked against the real
// parity decoder, the RTP clock's arithmetic and the key-frame rules.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/fec/fec.h"
#include "internal/h264/access_unit.h"
#include "crypt_fixture.h"
#include "media/video/video_sender.h"
#include "rtc/h264_depacketizer.h"
#include "media/video/x264_session.h"
#include "video_fixtures.h"

namespace orvy::media {
namespace {

using namespace testing;

constexpr uint8_t kH264Type = 102;
constexpr uint8_t kParityType = 118;

struct Sent {
  rtc::RtpHeader header;
  std::vector<uint8_t> payload;
};

// Brings a rebuilt packet into the recorder's form for comparison. The ssrc keeps its default,
// since nothing is copied into it here, so it must not be compared.
Sent AsSent(const fec::Packet& p) {
  Sent s;
  s.header.marker = p.marker;
  s.header.payload_type = p.payload_type;
  s.header.sequence_number = p.seq;
  s.header.timestamp = p.timestamp;
  s.payload.assign(p.payload.span().begin(), p.payload.span().end());
  return s;
}

class Recorder : public rtc::RtpWriter {
 public:
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    std::lock_guard lock(mu_);
    // Header and payload are copied, because the span is only a view of the caller's bytes.
    sent_.push_back({header, {payload.begin(), payload.end()}});
    return payload.size();
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    // Leaves the list empty, so each Take returns only what was written since the one before.
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

rtc::TrackBinding Binding(const std::string& id, uint32_t ssrc, std::shared_ptr<rtc::RtpWriter> writer,
                          bool parity) {
  rtc::NegotiatedCodec h264{"video/H264", {kH264Type, "H264", 90000, 0, "packetization-mode=1", {}}, std::nullopt};
  rtc::TrackBinding b{id, ssrc, h264, {h264}, {}, std::move(writer)};
  // Listing this codec in the binding is what allows parity: with H.264 alone the sender puts out
  // none, whatever the loss.
  if (parity) b.codecs.push_back({"video/X-ORVY-FEC", {kParityType, "x-orvy-fec", 90000, 0, "", {}}, std::nullopt});
  return b;
}

// 40 pictures of a moving pattern with IDRs at 0 and 20: units of one to a few dozen
// packets. Made once.
const std::vector<EncodedUnit>& Units() {
  // Encoded on the first call and then shared by the tests, which is why it is handed out as
  // const.
  static const std::vector<EncodedUnit> units = [] {
    auto s = X264Session::Open({EncoderUse::share, 640, 360, 30, 1'500'000});
    std::vector<EncodedUnit> out;
    for (int i = 0; i < 40; ++i) {
      auto got = (*s)->Encode(MovingPattern(640, 360, i), i == 20);
      out.insert(out.end(), got->begin(), got->end());
    }
    // Collects the units the encoder still holds after the last picture, so that there is one for
    // each of the 40.
    for (auto& u : (*s)->Flush()) out.push_back(std::move(u));
    return out;
  }();
  return units;
}

class VideoSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Units go out unsealed, so payloads can be read as H.264 directly. The tests about keys
    // switch this off again.
    crypt_->SetPlain(true);
    auto track = ProtectedTrack::Create("screen0", "screen");
    ASSERT_TRUE(track.ok());
    track_ = *track;
    // From 65500 there are 36 numbers up to 65535, so the 37th packet is number 0.
    sender_ = std::make_shared<VideoSender>(track_, clock_, crypt_, 65500);  // wraps early
  }
  void BindOne(bool parity = true) { ASSERT_TRUE(track_->Bind(Binding("b1", 0x1234, rec_, parity)).ok()); }
  std::vector<Sent> Media(const std::vector<Sent>& all) {
    std::vector<Sent> out;
    for (const Sent& s : all)
      if (s.header.payload_type == kH264Type) out.push_back(s);
    return out;
  }
  // Whatever is not H.264 counts as parity, which holds because the bindings here offer only those
  // two payload types.
  size_t ParityCount(const std::vector<Sent>& all) { return all.size() - Media(all).size(); }

  std::shared_ptr<RtpClock> clock_ = std::make_shared<RtpClock>(1000);
  std::shared_ptr<FrameCrypt> crypt_ = std::make_shared<FrameCrypt>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<ProtectedTrack> track_;
  std::shared_ptr<VideoSender> sender_;
};

TEST_F(VideoSenderTest, ParityRebuildsDroppedPackets) {
  BindOne();
  sender_->SetLoss(0.08, 0.05);
  for (const EncodedUnit& u : Units()) sender_->Write(u.bytes, u.at, true);
  std::vector<Sent> all = rec_->Take();
  ASSERT_GT(ParityCount(all), 0u);

  fec::Decoder decoder;
  std::map<uint16_t, Sent> dropped, rebuilt;
  int media_index = 0;
  for (const Sent& s : all) {
    EXPECT_EQ(s.header.ssrc, 0x1234u);
    if (s.header.payload_type == kParityType) {
      auto result = decoder.Parity(s.header.sequence_number, fec::SharedBytes(s.payload));
      EXPECT_TRUE(result.ok);
      // Both Parity and Media can return rebuilt packets, since either arrival may complete a
      // group, so both results are collected.
      for (auto& p : result.rebuilt) rebuilt[p.seq] = AsSent(p);
      continue;
    }
    // Only media packets are counted, so the ones dropped are the 5th, 14th, 23rd and so on, and
    // parity itself is never lost.
    if (media_index++ % 9 == 4) {  // one in nine lost
      dropped[s.header.sequence_number] = s;
      continue;
    }
    fec::Packet p{s.header.sequence_number, s.header.timestamp, s.header.marker, s.header.payload_type,
                  fec::SharedBytes(s.payload)};
    for (auto& r : decoder.Media(p)) rebuilt[r.seq] = AsSent(r);
  }
  ASSERT_FALSE(dropped.empty());
  size_t found = 0;
  for (const auto& [seq, s] : dropped) {
    auto it = rebuilt.find(seq);
    // A loss that was not rebuilt is passed over here; the check after the loop allows one at
    // most.
    if (it == rebuilt.end()) continue;
    ++found;
    EXPECT_EQ(it->second.payload, s.payload) << seq;
    EXPECT_EQ(it->second.header.timestamp, s.header.timestamp) << seq;
    EXPECT_EQ(it->second.header.marker, s.header.marker) << seq;
    EXPECT_EQ(it->second.header.payload_type, kH264Type) << seq;
  }
  // The last group may end after the stream does; every other loss comes back.
  EXPECT_GE(found + 1, dropped.size());
}

TEST_F(VideoSenderTest, PacketsAreNumberedStampedAndCut) {
  BindOne();
  for (const EncodedUnit& u : Units()) sender_->Write(u.bytes, u.at, true);
  std::vector<Sent> all = rec_->Take();
  EXPECT_EQ(ParityCount(all), 0u);  // no loss, no parity
  // Being 16 bits wide, the expected number wraps from 65535 to 0 just as the sender's does.
  uint16_t seq = 65500;
  size_t unit = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const Sent& s = all[i];
    EXPECT_EQ(s.header.sequence_number, seq++);
    EXPECT_LE(s.payload.size(), VideoSender::kPayloadLimit);
    // The low five bits hold the NAL type. Access unit delimiters (9) and filler data (12) have to
    // be cut from what is sent.
    uint8_t type = s.payload[0] & 0x1f;
    EXPECT_NE(type, 9);
    EXPECT_NE(type, 12);
    // A packet ends its unit if the next one has another timestamp or there is none. This relies
    // on two units never sharing a stamp.
    bool last = i + 1 == all.size() || all[i + 1].header.timestamp != s.header.timestamp;
    EXPECT_EQ(s.header.marker, last) << i;
    if (last) ++unit;
  }
  EXPECT_EQ(unit, Units().size());
  EXPECT_EQ(all.front().header.timestamp, 1000u);
  auto st = sender_->SentSoFar();
  EXPECT_EQ(st.frames, 40);
}

TEST_F(VideoSenderTest, TimestampsRiseWithinATickAndHoldDaysLater) {
  BindOne();
  const auto& u = Units()[1].bytes;
  struct Step {
    Duration after;  // since the first unit
    uint32_t want;
  };
  // 5 and 6 µs are 0.45 and 0.54 of a tick, so the clock still gives 1000 and each stamp is pushed
  // one past the last. 1 ms is 90 ticks, giving 1090, and the pushes before it leave no offset.
  const Step steps[] = {
      {{}, 1000},
      {std::chrono::microseconds(5), 1001},   // same 90 kHz tick: one more
      {std::chrono::microseconds(6), 1002},   // still not after: one more again
      {std::chrono::milliseconds(1), 1090},
      {std::chrono::milliseconds(1), 1091},   // the same time again
      {std::chrono::hours(72), static_cast<uint32_t>(1000 + uint64_t{72} * 3600 * 90000)},
  };
  for (const Step& s : steps) sender_->Write(u, kVideoT0 + s.after, true);
  std::vector<Sent> all = rec_->Take();
  std::vector<uint32_t> stamps;
  // The marker is set once per unit, so a unit of several packets gives a single stamp.
  for (const Sent& s : all)
    if (s.header.marker) stamps.push_back(s.header.timestamp);
  ASSERT_EQ(stamps.size(), std::size(steps));
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], steps[i].want) << i;
}

TEST_F(VideoSenderTest, AfterAResumeOnlyAnIdrStartsSending) {
  BindOne();
  const auto& units = Units();  // IDRs at 0 and 20
  sender_->SetSending(false);
  EXPECT_FALSE(sender_->Sending());
  // This IDR falls in the pause, so it cannot serve as the starting point after the resume.
  sender_->Write(units[0].bytes, units[0].at, true);
  sender_->SetSending(true);
  EXPECT_TRUE(sender_->Sending());
  // These refer back to pictures the receiver never got, so they are held back until the IDR at
  // 20.
  for (int i = 1; i < 20; ++i) {
    auto back = sender_->Write(units[i].bytes, units[i].at, true);
    EXPECT_EQ(back, units[i].bytes) << i;  // returned for the preview all the same
  }
  EXPECT_TRUE(rec_->Take().empty());
  // The meter counts what was written, units 0 to 19, whether or not it was sent. SentSoFar counts
  // only what went out.
  MeterReading m = sender_->Measured(units[19].at);
  EXPECT_EQ(m.frames, 20);
  EXPECT_EQ(m.key_frames, 1);
  EXPECT_EQ(m.width, 640);
  EXPECT_EQ(m.height, 360);
  EXPECT_EQ(sender_->SentSoFar().frames, 0);

  sender_->Write(units[20].bytes, units[20].at, true);
  std::vector<Sent> all = rec_->Take();
  ASSERT_FALSE(all.empty());
  // Units that were held back used up no sequence numbers, so the receiver sees no gap.
  EXPECT_EQ(all.front().header.sequence_number, 65500);
  EXPECT_EQ(sender_->SentSoFar().frames, 1);
  EXPECT_EQ(sender_->SentSoFar().bytes, int64_t(units[20].bytes.size()));
}

TEST_F(VideoSenderTest, NothingGoesOutWithoutFrameKeys) {
  BindOne();
  crypt_->SetPlain(false);  // a voice room before the page gave keys
  auto back = sender_->Write(Units()[0].bytes, Units()[0].at, true);
  // The preview still gets the plain unit and the meter still counts it; only the sending is
  // withheld.
  EXPECT_EQ(back, Units()[0].bytes);
  EXPECT_TRUE(rec_->Take().empty());
  EXPECT_EQ(sender_->Measured(Units()[0].at).frames, 1);
  EXPECT_EQ(sender_->SentSoFar().bytes, 0);
}

TEST_F(VideoSenderTest, WhenParityGoesOut) {
  struct Case {
    const char* name;
    int bindings;
    bool parity_codec;
    double loss, key_loss;
    bool want_parity;
  };
  const Case cases[] = {
      {"loss with the parity codec", 1, true, 0.05, 0, true},
      {"loss below 0.3 %", 1, true, 0.002, 0, false},
      {"no parity codec", 1, false, 0.1, 0.05, false},
      {"bound twice", 2, true, 0.1, 0.05, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again to give each case a new track and sender, or bindings would pile up from case
    // to case. rec_ is kept, and the Take below empties it.
    SetUp();
    for (int b = 0; b < c.bindings; ++b) {
      ASSERT_TRUE(track_->Bind(Binding("b" + std::to_string(b), 0x100 + b, rec_, c.parity_codec)).ok());
    }
    sender_->SetLoss(c.loss, c.key_loss);
    // Units 1 to 11 contain no IDR, so parity seen here comes from the ordinary loss and not from
    // a key frame's flush. A new sender sends them without waiting for an IDR.
    for (int i = 1; i < 12; ++i) sender_->Write(Units()[i].bytes, Units()[i].at, true);
    EXPECT_EQ(ParityCount(rec_->Take()) > 0, c.want_parity);
    EXPECT_EQ(ParityReserve(*track_, 0.1) > 0, c.bindings == 1 && c.parity_codec);
  }
  // The last case left two bindings, and parity needs exactly one.
  EXPECT_DOUBLE_EQ(ParityReserve(*track_, 0.1), 0);
  // Repeats the id and ssrc of the second binding, b1 and 0x101. With b0 left alone the reserve
  // returns.
  track_->Unbind(Binding("b1", 0x101, rec_, true));
  EXPECT_DOUBLE_EQ(ParityReserve(*track_, 0.1), fec::Overhead(0.1));
}

TEST_F(VideoSenderTest, AKeyFrameFlushesItsGroupWithExtraParityCountedForTwoSeconds) {
  BindOne();
  sender_->SetLoss(0.01, 0.5);  // the key loss is capped at 5 %
  const EncodedUnit& idr = Units()[20];
  ASSERT_TRUE(idr.key);
  sender_->Write(idr.bytes, idr.at, true);
  std::vector<Sent> all = rec_->Take();
  // The unit's packets, then its group's parity at once.
  size_t media = Media(all).size();
  ASSERT_GT(all.size(), media);
  // The media packets have to come first and the parity after them, with none in between.
  for (size_t i = 0; i < media; ++i) EXPECT_EQ(all[i].header.payload_type, kH264Type);
  for (size_t i = media; i < all.size(); ++i) EXPECT_EQ(all[i].header.payload_type, kParityType);
  int64_t rate = sender_->KeyParityRate(idr.at);
  EXPECT_GT(rate, 0);
  int64_t extra = 0;
  // The count at 1 % is what the group would get anyway, and the count at the 5 % cap is what a
  // key frame gets.
  int ordinary = fec::Count(int64_t(media), 0.01), keyed = fec::Count(int64_t(media), 0.05);
  ASSERT_EQ(int(all.size() - media), keyed);
  // Only parity beyond the ordinary count is extra, so the sum skips the first few parity packets.
  for (size_t i = media + ordinary; i < all.size(); ++i) extra += int64_t(all[i].payload.size());
  // Bytes times 8 spread over two seconds: 1200 extra bytes would give 4800 bits per second.
  EXPECT_EQ(rate, extra * 8 / 2);
  EXPECT_EQ(sender_->KeyParityRate(idr.at + std::chrono::milliseconds(1999)), rate);
  // The two seconds exclude their end: at 1999 ms the extra still counts in full, at 2000 ms it is
  // gone.
  EXPECT_EQ(sender_->KeyParityRate(idr.at + std::chrono::seconds(2)), 0);
}

// What goes out is the unit sealed end to end: the peer's depacketiser and FrameCrypt give
// back the very unit.
TEST_F(VideoSenderTest, UnitsGoOutSealed) {
  BindOne(false);
  crypt_->SetPlain(false);
  FrameCrypt peer;
  // Both ends take the same room keys and differ only in the second argument, 1 here and 2 for the
  // peer.
  crypt_->SetKeys(0, 1, RoomKeys(0, {1, 2}));
  peer.SetKeys(0, 2, RoomKeys(0, {1, 2}));
  // Unit 0 is an IDR and the next two are not, so both kinds go through sealing.
  for (int i : {0, 1, 2}) {
    SCOPED_TRACE(i);
    const EncodedUnit& u = Units()[i];
    sender_->Write(u.bytes, u.at, true);
    std::vector<Sent> sent = rec_->Take();
    // These spans point into sent, which has to outlive them.
    std::vector<std::span<const uint8_t>> payloads;
    for (const Sent& p : sent) payloads.emplace_back(p.payload);
    auto frame = rtc::DepacketizeH264(payloads);
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    // Without this check an unsealed unit could go unnoticed if Open let it through.
    EXPECT_NE(*frame, u.bytes);
    auto opened = peer.Open(*frame);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, u.bytes);
  }
}

TEST_F(VideoSenderTest, ColourChangesAreToldAndApplied) {
  BindOne();
  EXPECT_TRUE(sender_->SetColour(h264::kColourBT709));
  // SetColour returns whether the colour changed, so the same value again gives false.
  EXPECT_FALSE(sender_->SetColour(h264::kColourBT709));
  // The encoder's own colour description stays: only a missing one is added.
  auto back = sender_->Write(Units()[0].bytes, Units()[0].at, true);
  EXPECT_EQ(back, Units()[0].bytes);
  // The unit just written carried its size, so a width of 0 shows that the stored size was
  // cleared.
  sender_->ForgetSize();
  EXPECT_EQ(sender_->Measured(Units()[0].at).width, 0);
}

}  // namespace
}  // namespace orvy::media
