// Our sender to a viewer through a small UDP relay that loses, reorders and duplicates
// packets, on 127.0.0.1. The pictures are encoded as the run goes, so a key-frame request
// of the viewer's asker makes the next one an IDR, as the share does. Frames are sealed
// with room keys, and libavcodec decodes every unit the viewer hands on.
//
// Time is the pictures' own (30 a second): the sender moves a shared clock before each
// picture and waits until the relay and the receiver have taken every packet, so what
// a loaded machine delays is never taken for a loss.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "crypt_fixture.h"
#include "media/video/key_asker.h"
#include "media/libav_decoder.h"
#include "media/video/share_viewer.h"
#include "media/video_fixtures.h"
#include "media/video/video_sender.h"
#include "media/video/x264_session.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;

constexpr int kW = 640, kH = 360, kFps = 30, kPictures = 180;
constexpr int kBlackoutFrom = 45, kBlackoutTo = 54;  // 300 ms of pictures lost whole
constexpr int kTampered = 120;                       // one byte of this picture is changed
constexpr int kCalm = 30;  // pictures before it without loss: any freeze before has ended
constexpr int kInFlight = 24;                        // datagrams a socket holds before its reader catches up

// The run's clock: moved by the sender only, read by everyone.
class SharedClock {
 public:
  Clock fn() {
    return [this] { return TimePoint{} + std::chrono::hours(1) + std::chrono::nanoseconds(ns_.load()); };
  }
  void Set(Duration since_start) { ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

int UdpSocket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(at.sin_port);
  return fd;
}

void SendTo(int fd, uint16_t port, std::span<const uint8_t> bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Waits until `taken` catches up with `given` less `slack`; false after 20 s.
bool CatchUp(const std::atomic<int64_t>& taken, const std::atomic<int64_t>& given, int64_t slack = 0) {
  for (int i = 0; i < 20000; ++i) {
    if (taken.load() + slack >= given.load()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// Counts of datagrams at each hop, for the flow control and the per-picture barrier.
struct Hops {
  std::atomic<int64_t> sent{0}, relayed{0}, forwarded{0}, received{0};
  std::atomic<bool> stop{false};
};

class UdpWriter : public rtc::RtpWriter {
 public:
  UdpWriter(int fd, uint16_t relay, Hops& hops) : fd_(fd), relay_(relay), hops_(hops) {}
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    std::vector<uint8_t> buf(header.MarshalSize() + payload.size());
    auto n = rtc::MarshalRtp(header, payload, buf);
    if (!n.ok()) return n.error();
    if (!CatchUp(hops_.relayed, hops_.sent, kInFlight)) return Error("relay: stuck");
    SendTo(fd_, relay_, std::span<const uint8_t>(buf.data(), *n));
    ++hops_.sent;
    return *n;
  }

 private:
  int fd_;
  uint16_t relay_;
  Hops& hops_;
};

// What the relay does to the packets of the picture being sent.
struct Weather {
  std::atomic<bool> blackout{false};
  std::atomic<bool> calm{false};     // nothing lost, so one change is all that happens
  std::atomic<bool> tamper{false};   // change the next media packet
};

void Relay(int in, int out, uint16_t to, Hops& hops, Weather& weather) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> dice(0, 1);
  std::vector<uint8_t> buf(2048), held;
  auto forward = [&](std::span<const uint8_t> bytes) {
    if (!CatchUp(hops.received, hops.forwarded, kInFlight)) return;
    SendTo(out, to, bytes);
    ++hops.forwarded;
  };
  while (!hops.stop) {
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(in, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    std::vector<uint8_t> packet(buf.begin(), buf.begin() + n);
    bool media = packet.size() > 12 && (packet[1] & 0x7f) != 118;
    double roll = dice(rng);
    if (weather.tamper && media) {
      packet.back() ^= 0x40;
      weather.tamper = false;
    } else if (weather.blackout || (!weather.calm && roll < 0.05)) {
      ++hops.relayed;
      continue;
    }
    if (!weather.calm && roll > 0.97) forward(packet);  // a duplicate
    if (held.empty() && !weather.calm && roll > 0.05 && roll < 0.10) {
      held = std::move(packet);  // overtaken by the next one
    } else {
      forward(packet);
      if (!held.empty()) forward(held);
      held.clear();
    }
    ++hops.relayed;
  }
}

struct Watcher {
  std::mutex mu;  // guards the fields below: the receiver writes them, the test reads them
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keys;
  std::vector<std::string> decode_errors;
  int pictures = 0;
};

TEST(ViewerRelayTest, LossReorderingAndDuplicatesThroughParityAndKeyRequests) {
  SharedClock clock;
  Hops hops;
  Weather weather;
  uint16_t relay_port = 0, viewer_port = 0, unused = 0;
  int relay_in = UdpSocket(relay_port), viewer_in = UdpSocket(viewer_port);
  int sender_out = UdpSocket(unused), relay_out = UdpSocket(unused);
  ASSERT_TRUE(relay_in >= 0 && viewer_in >= 0 && sender_out >= 0 && relay_out >= 0);

  auto encoder = X264Session::Open({EncoderUse::share, kW, kH, kFps, 1'500'000});
  ASSERT_TRUE(encoder.ok());
  auto alice = std::make_shared<FrameCrypt>(clock.fn());
  FrameCrypt bob(clock.fn());
  alice->SetKeys(0, 1, testing::RoomKeys(0, {1, 2}));
  bob.SetKeys(0, 2, testing::RoomKeys(0, {1, 2}));
  auto sender = VideoSender::Create("screen0", "screen", nullptr, alice);
  ASSERT_TRUE(sender.ok());
  rtc::NegotiatedCodec h264{"video/H264", {102, "H264", 90000, 0, "packetization-mode=1", {}}, std::nullopt};
  rtc::NegotiatedCodec parity{"video/x-orvy-fec", {118, "x-orvy-fec", 90000, 0, "", {}}, std::nullopt};
  ASSERT_TRUE((*sender)->track()->Bind({"udp", 0x5eed, h264, {h264, parity}, {}, std::make_shared<UdpWriter>(
                                                                                       sender_out, relay_port, hops)})
                  .ok());
  (*sender)->SetLoss(0.05, 0.05);

  std::atomic<int> asks{0};
  std::atomic<bool> key_wanted{false};
  KeyAsker asker(clock.fn(), [&] {
    ++asks;
    key_wanted = true;
  });
  auto decoder = testing::LibavDecoder::Open();
  ASSERT_TRUE(decoder.ok());
  Watcher seen;
  ShareViewer viewer(clock.fn(), ViewerCallbacks{
                                     [&](std::span<const uint8_t> au, bool key) {
                                       std::lock_guard lock(seen.mu);
                                       seen.units.emplace_back(au.begin(), au.end());
                                       seen.keys.push_back(key);
                                       auto n = (*decoder)->Decode(au);
                                       if (!n.ok()) seen.decode_errors.push_back(n.error().text());
                                       seen.pictures += n.value_or(0);
                                     },
                                     [&] { (void)asker.after(KeyAsker::kLossGap); },
                                     [&] { asker.keyCame(); },
                                     [&](std::span<const uint8_t> f) { return bob.Open(f); },
                                 });
  viewer.setParity(118);

  std::thread relay(Relay, relay_in, relay_out, viewer_port, std::ref(hops), std::ref(weather));
  std::thread receiver([&] {
    std::vector<uint8_t> buf(2048);
    while (!hops.stop) {
      pollfd p{viewer_in, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(viewer_in, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto packet = rtc::RtpPacket::Parse(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (packet.ok()) viewer.pushRTP(*packet);
      ++hops.received;
    }
  });
  // Both threads end however the test does, before what they use goes.
  auto stop = [&] {
    hops.stop = true;
    if (relay.joinable()) relay.join();
    if (receiver.joinable()) receiver.join();
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } at_exit{stop};

  (void)asker.after(Duration{});  // as a view does when it attaches
  std::map<std::vector<uint8_t>, int> sent;  // each unit sent, and its picture
  std::vector<int> idrs;
  int64_t lost_before_tamper = 0, asks_before_tamper = 0, asks_before_blackout = 0;
  bool synced = true;
  for (int i = 0; i < kPictures && synced; ++i) {
    clock.Set(milliseconds(i * 1000 / kFps));
    weather.blackout = i >= kBlackoutFrom && i < kBlackoutTo;
    weather.calm = i >= kTampered - kCalm && i <= kTampered;
    weather.tamper = i == kTampered;
    if (i == kBlackoutFrom) asks_before_blackout = asks;
    if (i == kTampered) {
      ASSERT_FALSE(viewer.keyState().waiting) << "the picture runs before the tampered frame";
      lost_before_tamper = viewer.watched().lost;
      asks_before_tamper = asks;
    }
    bool key = key_wanted.exchange(false);
    auto units = (*encoder)->Encode(testing::MovingPattern(kW, kH, i, kFps), key);
    ASSERT_TRUE(units.ok());
    for (const EncodedUnit& u : *units) {
      std::vector<uint8_t> unit = (*sender)->Write(u.bytes, u.at, u.fresh);
      if (u.key) idrs.push_back(i);
      sent.emplace(std::move(unit), i);
    }
    // Every packet of this picture taken before the clock moves on; then the 50 ms ticker's
    // work, here once a picture.
    synced = CatchUp(hops.relayed, hops.sent) && CatchUp(hops.received, hops.forwarded);
    viewer.expire();
    if (viewer.keyState().waiting) (void)asker.retry();
    if (i == kTampered) {
      EXPECT_EQ(viewer.watched().lost, lost_before_tamper + 1) << "the tampered frame is lost";
      EXPECT_EQ(asks, asks_before_tamper + 1) << "and asks for a key frame";
      EXPECT_TRUE(viewer.keyState().waiting);
    }
  }
  stop();
  for (int fd : {relay_in, viewer_in, sender_out, relay_out}) close(fd);
  ASSERT_TRUE(synced) << "a hop stopped taking packets";

  ViewerStats w = viewer.watched();
  std::lock_guard lock(seen.mu);
  std::printf("%zu of %d pictures shown, %lld lost, %lld freezes, %lld packets rebuilt, %d requests\n",
              seen.units.size(), kPictures, (long long)w.lost, (long long)w.freezes, (long long)w.rebuilt, asks.load());
  // Every unit handed on is one that was sent, byte for byte, and decodes.
  std::vector<int> shown;
  for (const auto& unit : seen.units) {
    auto it = sent.find(unit);
    ASSERT_NE(it, sent.end()) << "a unit handed on that was never sent";
    shown.push_back(it->second);
  }
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(seen.decode_errors, std::vector<std::string>{});
  EXPECT_EQ(seen.pictures, int(seen.units.size()));
  EXPECT_GT(w.rebuilt, 0);
  // Three requests come in any run: on attaching, after the blackout and for the tampered
  // frame. A key frame whose losses its parity cannot repair costs one more request and the
  // second until the retry is answered (seen in about one run in ten idle and nearly half on
  // a busy machine: the sealing, the stream's first numbers and the encoder differ from run
  // to run, and with them which packets the relay's fixed dice drop). Each such request is
  // allowed its second of pictures.
  const int extra = std::max(0, asks.load() - 3);
  EXPECT_LE(extra, 2) << "key requests stay few";
  EXPECT_LE(w.lost, 12 + kFps * extra) << "frames lost stay few";
  EXPECT_GE(int(seen.units.size()), kPictures * 3 / 4 - kFps * extra);

  // The blackout freezes the picture and asks; it resumes at the first IDR sent after it.
  EXPECT_GT(asks_before_tamper, asks_before_blackout);
  auto after = std::find_if(shown.begin(), shown.end(), [](int p) { return p >= kBlackoutFrom; });
  ASSERT_NE(after, shown.end());
  auto idr = std::find_if(idrs.begin(), idrs.end(), [](int p) { return p >= kBlackoutTo; });
  ASSERT_NE(idr, idrs.end());
  EXPECT_EQ(*after, *idr);
  EXPECT_TRUE(seen.keys[size_t(after - shown.begin())]);
  EXPECT_GE(w.freezes, 2);  // the blackout and the tampered frame
  EXPECT_EQ(w.width, kW);
  EXPECT_EQ(w.height, kH);
}

}  // namespace
}  // namespace orvy::media
