// A screen that moves for the X11 cases of share_bench: a page twice the screen's width
// panned across the root, server side, 60 times a second, and the first display of the
// screen as the listing names it.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "platform/capture/x11_sources.h"
#include "platform/capture/xvfb.h"

namespace orvy::bench {

class Panner {
 public:
  static constexpr int kW = 1920, kH = 1080, kFps = 60;

  explicit Panner(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
    page_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen->root_depth, page_, root_, kW * 2, kH);
    std::vector<uint8_t> rows(size_t(kW) * 2 * 16 * 4);
    for (int y0 = 0; y0 < kH; y0 += 16) {
      for (int y = y0; y < y0 + 16; ++y) {
        for (int x = 0; x < kW * 2; ++x) {
          uint8_t* p = &rows[(size_t(y - y0) * kW * 2 + x) * 4];
          p[0] = uint8_t(x * 255 / (kW * 2));
          p[1] = uint8_t(y * 255 / kH);
          p[2] = uint8_t((x ^ y) & 0xff);
          p[3] = 0;
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, page_, gc_, kW * 2, 16, 0, int16_t(y0), 0, 24,
                    uint32_t(rows.size()), rows.data());
    }
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !stop_; ++i) {
        xcb_copy_area(c_, page_, root_, gc_, int16_t((i * 8) % kW), 0, 0, 0, kW, kH);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        next += std::chrono::microseconds(1'000'000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Panner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  Panner(const Panner&) = delete;
  Panner& operator=(const Panner&) = delete;

  // The painting thread's CPU time so far, to be taken out of the process's.
  double cpu() { return ThreadCpu(thread_.native_handle()); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t page_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The id of the first display of a private Xvfb in the listing; none (said on stderr) when
// the server did not start or lists no display.
inline std::optional<uint32_t> FirstDisplay(const testing::Xvfb& x) {
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return std::nullopt;
  }
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  auto displays = platform::ListDisplays(c, 0);
  xcb_disconnect(c);
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "no display to grab\n");
    return std::nullopt;
  }
  return (*displays)[0].id;
}

}  // namespace orvy::bench
