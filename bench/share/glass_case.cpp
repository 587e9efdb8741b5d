// share_bench --glass [--seconds S]: on a private Xvfb a window paints the monotonic clock's
// milliseconds as black and white bars each time it ticks; the display is shared as the app
// shares it (X11 grab, share queue, x264, the capture bridge), its top layer goes through
// the video sender (sealed, stamped, packetised) as plain RTP to a loopback port, where a
// viewer (reordering, opening) hands its units to libavcodec; the bars of each decoded
// picture are read and the clock's time then taken from them; a repeat of a picture shown
// before counts once, when it was first shown. Prints the p50, p95 and
// largest latency at 60 and at 30 pictures a second, and the load average beside them.
#include "glass_case.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "media/share/capture_bridge.h"
#include "media/sealing/frame_crypt.h"
#include "media/libav_decoder.h"
#include "media/share/native_capture_x11.h"
#include "media/video/share_viewer.h"
#include "media/video/video_sender.h"
#include "platform/capture/x11_grab.h"
#include "platform/capture/xvfb.h"
#include "rtc/rtp_packet.h"

namespace orvy::bench {
namespace {

using namespace std::chrono_literals;
using namespace orvy::media;

constexpr int kW = 1920, kH = 1080;
constexpr int32_t kBps = 6'000'000;
// The bars: a black and a white guard, the 32 bits of the time, 6 check bits; each bar
// 48 pixels wide, in a strip across the middle of a grey screen. A picture grabbed between
// the two requests that repaint the changed bars mixes two times, and its check fails.
constexpr int kBars = 40, kBarWidth = kW / kBars, kTimeBits = 32, kStripTop = 440, kStripHeight = 200;

uint32_t ClockMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint32_t(int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000);
}

uint32_t CheckBits(uint32_t ms) { return (ms * 2654435761u) >> 26; }

// True for a black bar.
std::array<bool, kBars> Bars(uint32_t ms) {
  std::array<bool, kBars> black{};
  black[0] = true;
  black[1] = false;
  for (int i = 0; i < kTimeBits; ++i) black[size_t(2 + i)] = (ms >> (kTimeBits - 1 - i)) & 1;
  const uint32_t check = CheckBits(ms);
  for (int i = 0; i < kBars - 2 - kTimeBits; ++i) black[size_t(2 + kTimeBits + i)] = (check >> (5 - i)) & 1;
  return black;
}

// The time on a decoded picture; none when its bars do not read or check.
std::optional<uint32_t> ReadBars(const media::testing::LumaPicture& p) {
  if (p.width < kW / 4 || p.height < kH / 4) return std::nullopt;
  const int y0 = (kStripTop + kStripHeight / 2) * p.height / kH;
  std::array<bool, kBars> black{};
  for (int b = 0; b < kBars; ++b) {
    const int x0 = (b * kBarWidth + kBarWidth / 2) * p.width / kW;
    int sum = 0, n = 0;
    for (int y = y0 - 4; y <= y0 + 4; ++y) {
      for (int x = x0 - 8; x <= x0 + 8; ++x) {
        sum += p.rows[size_t(y) * size_t(p.width) + size_t(x)];
        ++n;
      }
    }
    black[size_t(b)] = sum / n < 128;
  }
  uint32_t ms = 0;
  for (int i = 0; i < kTimeBits; ++i) ms = (ms << 1) | uint32_t(black[size_t(2 + i)]);
  if (black != Bars(ms)) return std::nullopt;
  return ms;
}

// A window over the whole screen that repaints the bars that changed each millisecond,
// waiting for the server to have drawn them, on a thread and connection of its own.
class BarClock {
 public:
  explicit BarClock(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {0x808080, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
    // The pointer, blended into the grab, out of the strip's way.
    xcb_warp_pointer(c_, XCB_NONE, screen->root, 0, 0, 0, 0, kW - 1, kH - 1);
    for (int i = 0; i < 2; ++i) {
      gc_[i] = xcb_generate_id(c_);
      const uint32_t colour = i == 0 ? 0xffffff : 0x000000;
      xcb_create_gc(c_, gc_[i], window_, XCB_GC_FOREGROUND, &colour);
    }
    Sync();
    thread_ = std::thread([this] { Run(); });
  }
  ~BarClock() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  BarClock(const BarClock&) = delete;
  BarClock& operator=(const BarClock&) = delete;

 private:
  void Sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void Run() {
    std::optional<std::array<bool, kBars>> shown;
    while (!stop_) {
      const std::array<bool, kBars> bars = Bars(ClockMs());
      std::vector<xcb_rectangle_t> rects[2];
      for (int b = 0; b < kBars; ++b) {
        if (shown && (*shown)[size_t(b)] == bars[size_t(b)]) continue;
        rects[bars[size_t(b)] ? 1 : 0].push_back(
            {int16_t(b * kBarWidth), int16_t(kStripTop), uint16_t(kBarWidth), uint16_t(kStripHeight)});
      }
      if (!rects[0].empty() || !rects[1].empty()) {
        for (int i = 0; i < 2; ++i) {
          if (!rects[i].empty()) xcb_poly_fill_rectangle(c_, window_, gc_[i], uint32_t(rects[i].size()), rects[i].data());
        }
        Sync();
        shown = bars;
      }
      std::this_thread::sleep_for(200us);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_[2] = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The sender's packets onto a loopback port.
class UdpWriter : public rtc::RtpWriter {
 public:
  explicit UdpWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    packet_.resize(header.MarshalSize() + payload.size() + 256);
    auto n = rtc::MarshalRtp(header, payload, packet_);
    if (!n.ok()) return n.error();
    if (::send(fd_, packet_.data(), *n, 0) < 0) return Error("glass: send failed");
    return payload.size();
  }

 private:
  const int fd_;
  std::vector<uint8_t> packet_;  // the sender calls under its lock, one packet at a time
};

struct Latencies {
  std::vector<double> ms;
  int pictures = 0, repeats = 0, unread = 0, failed = 0, key_asks = 0;
};

// One share at `fps` for `seconds` after a settling second: the latency of every picture
// decoded meanwhile.
Latencies Run(CaptureBridge& bridge, const std::string& source, int fps, int seconds) {
  Latencies out;
  int in_fd = socket(AF_INET, SOCK_DGRAM, 0), out_fd = socket(AF_INET, SOCK_DGRAM, 0);
  // A key picture at 1080 is a burst of a hundred packets and more.
  const int buffer = 8 << 20;
  setsockopt(in_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const timeval tick{0, 10'000};
  setsockopt(in_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(in_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(in_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(out_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    std::fprintf(stderr, "glass: no loopback socket\n");
    close(in_fd);
    close(out_fd);
    return out;
  }

  std::map<uint32_t, FrameKey> keys;
  keys[1].fill(7);
  keys[2].fill(9);
  auto alice = std::make_shared<FrameCrypt>();
  FrameCrypt bob;
  alice->SetKeys(0, 1, keys);
  bob.SetKeys(0, 2, keys);
  auto sender = VideoSender::Create("screen0", "screen", nullptr, alice);
  rtc::NegotiatedCodec h264{"video/H264", {102, "H264", 90000, 0, "packetization-mode=1", {}}, std::nullopt};
  if (!sender.ok() || !(*sender)->track()->Bind({"b", 1, h264, {h264}, {}, std::make_shared<UdpWriter>(out_fd)}).ok()) {
    std::fprintf(stderr, "glass: no sender\n");
    close(in_fd);
    close(out_fd);
    return out;
  }

  std::atomic<bool> measuring{false}, done{false}, lost{false};
  std::thread viewer_thread([&] {
    auto decoder = media::testing::LibavDecoder::Open();
    if (!decoder.ok()) {
      std::fprintf(stderr, "%s\n", decoder.error().text().c_str());
      return;
    }
    std::vector<std::vector<uint8_t>> units;
    ShareViewer viewer(SteadyClock(), ViewerCallbacks{[&](std::span<const uint8_t> au, bool) { units.emplace_back(au.begin(), au.end()); },
                                                      [&] { lost = true; }, nullptr,
                                                      [&](std::span<const uint8_t> f) { return bob.Open(f); }});
    std::vector<uint8_t> buf(65536);
    media::testing::LumaPicture luma;
    std::optional<uint32_t> last;
    auto expired = std::chrono::steady_clock::now();
    while (!done) {
      const ssize_t n = recv(in_fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        auto packet = rtc::RtpPacket::Parse(std::span(buf.data(), size_t(n)));
        if (packet.ok()) viewer.pushRTP(*packet);
      }
      if (std::chrono::steady_clock::now() - expired >= 50ms) {  // the owner's ticker
        viewer.expire();
        expired = std::chrono::steady_clock::now();
      }
      for (const auto& unit : units) {
        auto pictures = (*decoder)->Decode(unit, nullptr, &luma);
        if (!pictures.ok()) {
          if (measuring) ++out.failed;
          continue;
        }
        if (*pictures == 0 || !measuring) continue;
        const uint32_t now = ClockMs();
        ++out.pictures;
        const std::optional<uint32_t> painted = ReadBars(luma);
        if (!painted) {
          ++out.unread;
        } else if (painted == last) {
          ++out.repeats;  // shown before: its latency was taken then
        } else {
          out.ms.push_back(double(int32_t(now - *painted)));
          last = painted;
        }
      }
      units.clear();
    }
    viewer.close();
  });

  auto share = bridge.startScreenShare(source, kH, fps, kBps, nullptr, [&](int layer, MediaSample s) {
    if (layer == 0) (void)(*sender)->Write(s.data, SteadyClock()(), s.metadata != RepeatMarker());
  });
  if (!share.ok()) {
    std::fprintf(stderr, "glass: %s\n", share.error().text().c_str());
  } else {
    // The viewer's key-frame requests, as the page's watcher makes them after a loss.
    const auto settle = std::chrono::steady_clock::now() + 1s;
    const auto end = settle + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      if (!measuring && std::chrono::steady_clock::now() >= settle) measuring = true;
      if (lost.exchange(false)) {
        ++out.key_asks;
        (*share)->forceKeyframe(0);
      }
    }
    measuring = false;
    (*share)->stop();
  }
  done = true;
  viewer_thread.join();
  close(in_fd);
  close(out_fd);
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int Glass(int seconds) {
  orvy::testing::Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  BarClock clock(x.display());
  auto native = std::make_shared<NativeCaptureX11>(x.display(), platform::OpenX11Screen(x.display()));
  auto bridge = CaptureBridge::Create(native);
  native->Connect(BridgeSink(bridge));
  auto listed = bridge->listShareSources();
  if (!listed.ok() || listed->empty()) {
    std::fprintf(stderr, "glass: no display to share\n");
    return 1;
  }
  const std::string load_before = LoadAverage();
  std::printf("glass to glass, %dx%d display share at %.0f Mbit/s: a clock painted as bars each millisecond -> "
              "grab -> x264 -> sender -> RTP on loopback -> viewer -> libavcodec -> bars read\n",
              kW, kH, kBps / 1e6);
  for (int fps : {60, 30}) {
    const Latencies l = Run(*bridge, (*listed)[0].id, fps, seconds);
    std::printf("  at %d a second: p50 %5.1f ms, p95 %5.1f ms, max %5.1f ms (%zu pictures read, %d unreadable, "
                "%d repeats, %d failed to decode, %d key-frame requests)\n",
                fps, Percentile(l.ms, 0.5), Percentile(l.ms, 0.95), Percentile(l.ms, 1.0), l.ms.size(), l.unread, l.repeats,
                l.failed, l.key_asks);
  }
  std::printf("  load average %s before, %s after\n", load_before.c_str(), LoadAverage().c_str());
  bridge->Close();
  return 0;
}

}  // namespace orvy::bench
