// A display share end to end on an Xvfb of its own: a known picture on the screen goes
// through the X11 capture, the three layers' encoders and the bridge, and ffmpeg decodes
// each layer to that picture at the layer's size.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/command_output.h"
#include "media/capture_bridge.h"
#include "media/native_capture_x11.h"
#include "platform/capture/x11_grab.h"
#include "platform/capture/xvfb.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using orvy::testing::CommandOutput;

// The reference's ffmpeg command and the layer table below spell out 1920 and 1080, so a new size
// has to be set there too.
constexpr int kW = 1920, kH = 1080;

// Smooth ramps and flat blocks: what a fair bitrate carries well, so that the PSNR tells
// a wrong size, shift or colour matrix apart from coding loss.
std::vector<uint8_t> PatternBgrx() {
  std::vector<uint8_t> p(size_t{kW} * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* px = &p[(size_t(y) * kW + x) * 4];
      // Blocks are 240 by 270 pixels, eight across and four down; at x = 240, y = 0 the sum is 1,
      // which gives the 40 of a dark block.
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
  // A strip is 1920 × 4 × 16 = 122880 bytes, below the 262140 that a core X request can hold; the
  // whole picture would not fit in one. 1080 rows make 67 full strips and one of 8.
  constexpr int kRows = 16;
  for (int y = 0; y < kH; y += kRows) {
    const int rows = std::min(kRows, kH - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kW, static_cast<uint16_t>(rows), 0,
                  static_cast<int16_t>(y), 0, 24, uint32_t{kW} * rows * 4, &bgrx[size_t(y) * kW * 4]);
  }
  // A round trip: the server handles requests in order, so once this reply is here the strips have
  // been drawn. xcb hands the reply over as malloc'd memory, hence free.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// A file that can't be opened reads as an empty string, which the size checks of the caller then
// catch.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first string sets the length, so it must not be empty and the second must be at least as
// long. Equal pictures have no finite ratio and count as 99 dB; 35 dB stands for a mean squared
// error of about 20.6, 30 dB for about 65.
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
  // xcb_connect returns a connection object even when it fails, so the failure shows only here.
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

  // Guards units, which the callback fills while the test thread sleeps.
  std::mutex mu;
  std::string units[3];
  auto share = bridge->startScreenShare(id, 0, 30, 6'000'000, nullptr, [&](int layer, MediaSample s) {
    if (layer < 0 || layer > 2) return;
    std::lock_guard lock(mu);
    // Appended end to end, the samples of a layer make one H.264 stream that ffmpeg can read from
    // a file.
    units[layer].append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
  });
  ASSERT_TRUE(share.ok()) << share.error().text();
  (*share)->setLayer(0, 1080, 30, 6'000'000);
  (*share)->setLayer(1, 540, 30, 2'000'000);
  (*share)->setLayer(2, 360, 30, 1'000'000);
  std::this_thread::sleep_for(5s);
  (*share)->stop();
  bridge->Close();

  const std::string dir = ::testing::TempDir();
  const std::string ref = dir + "/share_display_pattern.bgrx";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it.
  std::ofstream(ref, std::ios::binary).write(reinterpret_cast<const char*>(pattern.data()), std::streamsize(pattern.size()));
  const struct {
    int width, height;
    double min_psnr;
  } layers[] = {{1920, 1080, 35.0}, {960, 540, 30.0}, {640, 360, 30.0}};
  for (int l = 0; l < 3; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    const std::string h264 = dir + "/share_display_" + std::to_string(l) + ".h264";
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(units[l].empty()) << "no units";
      std::ofstream(h264, std::ios::binary).write(units[l].data(), std::streamsize(units[l].size()));
    }
    const std::string size = CommandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                           "-of csv=p=0 " + h264);
    EXPECT_EQ(size, std::to_string(layers[l].width) + "," + std::to_string(layers[l].height) + "\n");
    // Every unit decoded with one thread and nothing concealed: ffmpeg says nothing at -v error.
    const std::string decoded = dir + "/share_display_" + std::to_string(l) + ".rgb";
    // With 2>&1 the messages land in the compared output, while the pictures go to the file.
    const std::string errors = CommandOutput("ffmpeg -v error -y -threads 1 -i " + h264 +
                                             " -f rawvideo -pix_fmt rgb24 " + decoded + " 2>&1");
    EXPECT_EQ(errors, "");
    // The pattern at the layer's size, scaled by ffmpeg.
    const std::string wanted = dir + "/share_display_" + std::to_string(l) + ".want";
    CommandOutput("ffmpeg -v error -y -f rawvideo -pix_fmt bgr0 -s 1920x1080 -i " + ref + " -vf scale=" +
                  std::to_string(layers[l].width) + ":" + std::to_string(layers[l].height) +
                  " -f rawvideo -pix_fmt rgb24 " + wanted);
    const std::string all = Slurp(decoded), want = Slurp(wanted);
    // Three bytes a pixel in rgb24: 640 × 360 × 3 = 691200 for the smallest layer.
    const size_t frame = size_t(layers[l].width) * layers[l].height * 3;
    ASSERT_EQ(want.size(), frame);
    ASSERT_GE(all.size(), frame);
    // Whole pictures only, so that the last frame bytes taken below start at a picture's first
    // pixel.
    ASSERT_EQ(all.size() % frame, 0u);
    const double psnr = Psnr(all.substr(all.size() - frame), want);
    std::printf("layer %d: %zu pictures, last against the pattern %.1f dB\n", l, all.size() / frame, psnr);
    EXPECT_GE(psnr, layers[l].min_psnr);
  }
}

}  // namespace
}  // namespace orvy::media
