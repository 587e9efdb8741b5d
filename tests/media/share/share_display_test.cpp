// A display share end to end on an Xvfb of its own: a known picture on the screen goes
// through the X11 capture, the three layers' encoders and the bridge, out as plain RTP on a
// loopback port per layer, back to Annex B, and ffmpeg decodes each layer to that picture
// at the layer's size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/command_output.h"
#include "core/temp_dir.h"
#include "media/share/capture_bridge.h"
#include "media/share/native_capture_x11.h"
#include "platform/capture/x11_grab.h"
#include "platform/capture/xvfb.h"
#include "rtc/h264_depacketizer.h"
#include "rtc/h264_payloader.h"
#include "rtc/rtp_packet.h"
#include "rtc/rtp_packetizer.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using orvy::testing::CommandOutput;

constexpr int kW = 1920, kH = 1080;

// Smooth ramps and flat blocks: what a fair bitrate carries well, so that the PSNR tells
// a wrong size, shift or colour matrix apart from coding loss.
std::vector<uint8_t> PatternBgrx() {
  std::vector<uint8_t> p(size_t{kW} * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* px = &p[(size_t(y) * kW + x) * 4];
      const bool block = ((x / 240) + (y / 270)) % 2 == 0;
      px[0] = static_cast<uint8_t>(x * 255 / (kW - 1));
      px[1] = static_cast<uint8_t>(y * 255 / (kH - 1));
      px[2] = block ? 200 : 40;
      px[3] = 0;
    }
  }
  return p;
}

void PutRoot(xcb_connection_t* c, const std::vector<uint8_t>& bgrx) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  constexpr int kRows = 16;
  for (int y = 0; y < kH; y += kRows) {
    const int rows = std::min(kRows, kH - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kW, static_cast<uint16_t>(rows), 0,
                  static_cast<int16_t>(y), 0, 24, uint32_t{kW} * rows * 4, &bgrx[size_t(y) * kW * 4]);
  }
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last `tail` bytes of a file (a decoded layer is a few hundred megabytes of pictures).
std::string Tail(const std::string& path, size_t tail) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<size_t>(std::streamoff(in.tellg()));
  std::string got(std::min(size, tail), '\0');
  in.seekg(std::streamoff(size - got.size()));
  in.read(got.data(), std::streamsize(got.size()));
  return got;
}

// One layer's road: our packetizer onto a loopback port, a receiver that puts each frame's
// payloads back together as the viewer does.
class RtpLeg {
 public:
  explicit RtpLeg(uint32_t ssrc)
      : packetizer_(std::make_unique<rtc::H264Payloader>(1188), ssrc, 96, 1000, 90000) {
    recv_ = socket(AF_INET, SOCK_DGRAM, 0);
    send_ = socket(AF_INET, SOCK_DGRAM, 0);
    // A key picture at 1080 is a burst of a hundred packets and more.
    const int buffer = 4 << 20;
    setsockopt(recv_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const timeval tick{0, 100'000};
    setsockopt(recv_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = bind(recv_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
          getsockname(recv_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          connect(send_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    port_ = ntohs(addr.sin_port);
    receiver_ = std::thread([this] { Receive(); });
  }
  ~RtpLeg() {
    Finish();
    close(recv_);
    close(send_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

  // Called on the share's sample thread.
  void Send(std::span<const uint8_t> unit) {
    packetizer_.Packetize(unit, rtc::DurationTicks(33'333, 90000), [&](rtc::RtpHeader& h, std::span<const uint8_t> p) {
      std::vector<uint8_t> packet(h.MarshalSize() + p.size());
      auto n = rtc::MarshalRtp(h, p, packet);
      if (n.ok()) ::send(send_, packet.data(), *n, 0);
    });
  }
  // Waits for what is on its way; idempotent.
  void Finish() {
    done_ = true;
    if (receiver_.joinable()) receiver_.join();
  }
  const std::vector<uint8_t>& annexb() const { return annexb_; }
  int lost() const { return lost_; }
  int bad_frames() const { return bad_; }
  int packets() const { return packets_; }

 private:
  void Receive() {
    std::vector<uint8_t> buf(65536);
    std::vector<std::vector<uint8_t>> frame;
    std::optional<uint16_t> next;
    for (;;) {
      const ssize_t n = recv(recv_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (done_) return;
        continue;
      }
      auto packet = rtc::RtpPacket::Parse(std::span(buf.data(), size_t(n)));
      if (!packet.ok()) {
        ++bad_;
        continue;
      }
      ++packets_;
      if (next && packet->header.sequence_number != *next) ++lost_;
      next = uint16_t(packet->header.sequence_number + 1);
      frame.push_back(std::move(packet->payload));
      if (!packet->header.marker) continue;
      std::vector<std::span<const uint8_t>> payloads(frame.begin(), frame.end());
      if (!rtc::DepacketizeH264(payloads, annexb_).ok()) ++bad_;
      frame.clear();
    }
  }

  rtc::RtpPacketizer packetizer_;
  int recv_ = -1, send_ = -1, port_ = 0;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::thread receiver_;
  // The receiver's own until Finish joins it.
  std::vector<uint8_t> annexb_;
  int lost_ = 0, bad_ = 0, packets_ = 0;
};

double Psnr(const std::string& a, const std::string& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(ShareDisplay, ThreeLayersDecodeToThePictureOnTheScreen) {
  orvy::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(x.display().c_str(), nullptr),
                                                                 &xcb_disconnect);
  ASSERT_EQ(xcb_connection_has_error(c.get()), 0);
  const std::vector<uint8_t> pattern = PatternBgrx();
  PutRoot(c.get(), pattern);
  // The pointer to the far corner: the cursor blended in would otherwise cost the PSNR.
  CommandOutput("DISPLAY=" + x.display() + " xdotool mousemove " + std::to_string(kW - 1) + " " + std::to_string(kH - 1));

  auto native = std::make_shared<NativeCaptureX11>(x.display(), platform::OpenX11Screen(x.display()));
  auto bridge = CaptureBridge::Create(native);
  native->Connect(BridgeSink(bridge));
  auto listed = bridge->listShareSources();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_FALSE(listed->empty());
  const std::string id = (*listed)[0].id;

  RtpLeg legs[3] = {RtpLeg(0x100), RtpLeg(0x101), RtpLeg(0x102)};
  for (const RtpLeg& leg : legs) ASSERT_TRUE(leg.ok());
  std::mutex mu;
  auto share = bridge->startScreenShare(id, 0, 30, 6'000'000, nullptr, [&](int layer, MediaSample s) {
    if (layer < 0 || layer > 2) return;
    std::lock_guard lock(mu);
    legs[layer].Send(s.data);
  });
  ASSERT_TRUE(share.ok()) << share.error().text();
  (*share)->setLayer(0, 1080, 30, 6'000'000);
  (*share)->setLayer(1, 540, 30, 2'000'000);
  (*share)->setLayer(2, 360, 30, 1'000'000);
  std::this_thread::sleep_for(5s);
  (*share)->stop();
  bridge->Close();
  for (RtpLeg& leg : legs) leg.Finish();

  // A folder of its own: two runs at once (two trees on one machine) would write each other's
  // decoded layers, and a layer's pictures are 137 MB that must not stay behind.
  orvy::testing::TempDir temp;
  const std::string dir = temp.path().string();
  const std::string ref = dir + "/share_display_pattern.bgrx";
  std::ofstream(ref, std::ios::binary).write(reinterpret_cast<const char*>(pattern.data()), std::streamsize(pattern.size()));
  const struct {
    int width, height;
    double min_psnr;
  } layers[] = {{1920, 1080, 35.0}, {960, 540, 30.0}, {640, 360, 30.0}};
  // The pattern at each layer's size, scaled by ffmpeg (one run: its start-up is most of the work).
  std::string scale = "ffmpeg -v error -y -f rawvideo -pix_fmt bgr0 -s 1920x1080 -i " + ref;
  for (int l = 0; l < 3; ++l) {
    scale += " -vf scale=" + std::to_string(layers[l].width) + ":" + std::to_string(layers[l].height) +
             " -f rawvideo -pix_fmt rgb24 " + dir + "/share_display_" + std::to_string(l) + ".want";
  }
  EXPECT_EQ(CommandOutput(scale + " 2>&1"), "");
  for (int l = 0; l < 3; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    const std::string h264 = dir + "/share_display_" + std::to_string(l) + ".h264";
    const RtpLeg& leg = legs[l];
    std::printf("layer %d: %d packets on port %d\n", l, leg.packets(), leg.port());
    EXPECT_EQ(leg.lost(), 0);
    EXPECT_EQ(leg.bad_frames(), 0);
    ASSERT_FALSE(leg.annexb().empty()) << "nothing received";
    std::ofstream(h264, std::ios::binary)
        .write(reinterpret_cast<const char*>(leg.annexb().data()), std::streamsize(leg.annexb().size()));
    const std::string size = CommandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                           "-of csv=p=0 " + h264);
    EXPECT_EQ(size, std::to_string(layers[l].width) + "," + std::to_string(layers[l].height) + "\n");
    // Every unit decoded with one thread and nothing concealed: ffmpeg says nothing at -v error.
    const std::string decoded = dir + "/share_display_" + std::to_string(l) + ".rgb";
    const std::string errors = CommandOutput("ffmpeg -v error -y -threads 1 -i " + h264 +
                                             " -f rawvideo -pix_fmt rgb24 " + decoded + " 2>&1");
    EXPECT_EQ(errors, "");
    const std::string want = Slurp(dir + "/share_display_" + std::to_string(l) + ".want");
    const size_t frame = size_t(layers[l].width) * layers[l].height * 3;
    const size_t all = std::filesystem::file_size(decoded);
    ASSERT_EQ(want.size(), frame);
    ASSERT_GE(all, frame);
    ASSERT_EQ(all % frame, 0u);
    const double psnr = Psnr(Tail(decoded, frame), want);
    std::printf("layer %d: %zu pictures, last against the pattern %.1f dB\n", l, all / frame, psnr);
    EXPECT_GE(psnr, layers[l].min_psnr);
  }
}

}  // namespace
}  // namespace orvy::media
