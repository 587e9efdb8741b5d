// The screen grab on an Xvfb of each test's own: what it delivers and when, checked against
// ffmpeg's own grab of the same screen and against what xdotool does to a window.
#include "platform/capture/x11_grab.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/command_output.h"
#include "platform/capture/x11_sources.h"
#include "platform/capture/xvfb.h"

namespace orvy::platform {
namespace {

using namespace std::chrono_literals;
using testing::CommandOutput;
using Conn = testing::XConn;
using testing::WindowFixture;

// Draws on the test's server over a connection of its own.
class Painter {
 public:
  // The graphics context is made for the root and then used on other windows too, which X allows
  // only where they share the root's depth.
  explicit Painter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr), &xcb_disconnect) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data;
    gc_ = xcb_generate_id(c_.get());
    xcb_create_gc(c_.get(), gc_, screen_->root, 0, nullptr);
  }
  bool ok() const { return !xcb_connection_has_error(c_.get()); }
  xcb_window_t root() const { return screen_->root; }

  // The position is relative to w, not to the screen. The colour goes to the server as a raw pixel
  // value, which is 0xRRGGBB on the 24-bit screen used here.
  void Fill(xcb_window_t w, uint32_t rgb, int16_t x, int16_t y, uint16_t width, uint16_t height) {
    xcb_change_gc(c_.get(), gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{x, y, width, height};
    xcb_poly_fill_rectangle(c_.get(), w, gc_, 1, &r);
    Sync();
  }
  // B G R X rows of `width` pixels onto the root at (0, 0), in strips a request can hold.
  void Put(const std::vector<uint8_t>& bgrx, uint16_t width, uint16_t height) {
    // A core X request holds at most 65535 four-byte units, about 256 KiB. Sixteen rows of 1920
    // pixels take 1920 * 16 * 4 = 122880 bytes and fit; the whole picture would not.
    constexpr uint16_t kRows = 16;
    for (uint16_t y = 0; y < height; y += kRows) {
      // The last strip may be shorter: 1080 rows make 67 full strips, 1072 rows, and one of 8.
      const uint16_t rows = std::min<uint16_t>(kRows, height - y);
      xcb_put_image(c_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, width, rows, 0, static_cast<int16_t>(y),
                    0, 24, static_cast<uint32_t>(width) * rows * 4, &bgrx[static_cast<size_t>(y) * width * 4]);
    }
    Sync();
  }
  // A window of one colour, mapped on top.
  xcb_window_t Cover(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb) {
    xcb_window_t w = xcb_generate_id(c_.get());
    // The server reads the values in the order of their mask bits, lowest first, so the background
    // pixel must come before override-redirect. The 1 keeps a window manager from framing or
    // moving the window.
    const uint32_t values[] = {rgb, 1};
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, w, screen_->root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c_.get(), w);
    Sync();
    return w;
  }
  // The server handles one connection's requests in order, so a reply to this cheap query means
  // that everything sent before it has been carried out. It also flushes the output buffer,
  // without which the drawing might never leave this process.
  void Sync() { free(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr)); }

 private:
  Conn c_;
  // Points into the setup data owned by c_, so it is valid only as long as that connection.
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// What a source delivered; pictures are kept when asked, else let go at once.
class Collector {
 public:
  explicit Collector(bool keep = false) : keep_(keep) {}

  // The newest picture is stored in last_ even when keep is off, so one buffer stays held until
  // the next picture replaces it. The lambdas hold this, so the source must be stopped or have
  // ended before the Collector goes.
  ScreenSource::Callbacks Callbacks() {
    return {[this](ScreenPicture p) {
              std::lock_guard lock(mu_);
              ++count_;
              if (after_stop_) ++late_;
              last_ = p;
              if (keep_) kept_.push_back(std::move(p));
              cv_.notify_all();
            },
            [this](std::string text, bool gone) {
              std::lock_guard lock(mu_);
              if (after_stop_) ++late_;
              ended_.emplace_back(std::move(text), gone);
              cv_.notify_all();
            }};
  }
  // Counts all pictures since the start. To wait for a new one, read count() before causing it and
  // pass that plus one.
  bool WaitFor(size_t pictures, std::chrono::seconds within = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return count_ >= pictures; });
  }
  // The predicate sees only the newest picture, so one that matched and was replaced before the
  // waiter woke is missed; use it for states that last. It runs with mu_ held and must not call
  // back into the Collector. Before the first picture it gets an empty one.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::seconds within = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return pred(last_); });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // The copy shares the pixels, so the buffer behind it stays taken for as long as the caller
  // keeps the picture.
  ScreenPicture last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<std::pair<std::string, bool>> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Needs at least one kept picture. It drops the oldest, whose buffer is then free, because last_
  // refers to the newest; only when the list runs empty is last_ the remaining holder, and it is
  // cleared too.
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    kept_.erase(kept_.begin());
    if (last_.pixels && kept_.empty()) last_ = {};
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    kept_.clear();
    // Without this the newest picture's buffer would stay held although the list is empty.
    last_ = {};
  }
  // The one end, once it came (up to 20 s) and nothing followed it for a while.
  std::vector<std::pair<std::string, bool>> EndedOnce() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return !ended_.empty(); });
    // Expected to time out: it gives a wrong second end half a second to show up, and returns
    // early if one does, so that the caller's size check fails.
    cv_.wait_for(lock, 500ms, [&] { return ended_.size() > 1; });
    return ended_;
  }
  // Callbacks from now on are counted as late.
  void Stopped() {
    // Call this only after the source's Stop has returned; a callback that runs while Stop is
    // still waiting is allowed and must not count.
    std::lock_guard lock(mu_);
    after_stop_ = true;
  }
  int late() {
    std::lock_guard lock(mu_);
    return late_;
  }

 private:
  const bool keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
  ScreenPicture last_;
  std::vector<ScreenPicture> kept_;
  std::vector<std::pair<std::string, bool>> ended_;
  bool after_stop_ = false;
  int late_ = 0;
};

// Paints the root in turning colours until it goes: a screen that never stands still.
class Busy {
 public:
  // Connected here: xcb_connect on two threads at once races in libXau.
  explicit Busy(const std::string& display) : painter_(display), thread_([this] {
    Painter& p = painter_;
    for (uint32_t i = 0; !stop_; ++i) {
      // Two fills in a row always differ, since each adds 0x102030 modulo 0x1000000: the first is
      // black, the next 0x102030, then 0x204060. The mask keeps the product within 24 bits as i
      // grows.
      p.Fill(p.root(), (i * 0x102030) & 0xFFFFFF, 500, 500, 200, 200);
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  // The thread draws through painter_, so it must be joined before the members are destroyed.
  ~Busy() {
    stop_ = true;
    thread_.join();
  }

 private:
  Painter painter_;
  std::atomic<bool> stop_{false};
  // Declared last, so that painter_ and stop_ are ready before the thread starts to use them.
  std::thread thread_;
};

// A server of the test's own with its first listed display. A display_id of 0 means that the
// server did not start or listed nothing; a constructor cannot end the test, so each test asserts
// on the id first.
struct Screen {
  testing::Xvfb x;
  uint32_t display_id = 0;
  Screen() {
    if (x.display().empty()) return;
    Conn c(xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
    auto displays = ListDisplays(c.get(), 0);
    if (displays.ok() && !displays->empty()) display_id = (*displays)[0].id;
  }
  // Ends in a space so that it can be put straight in front of a shell command, which then talks
  // to this server and not to the one in the environment.
  std::string Env() const { return "DISPLAY=" + x.display() + " "; }
  // A refusal is recorded as a test failure and returns null, which does not stop the caller, so
  // callers assert on the result before using it.
  std::unique_ptr<ScreenSource> Open(uint32_t id, bool is_window) const {
    auto opened = OpenX11Screen(x.display())(id, is_window, nullptr);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return opened.ok() ? std::move(*opened) : nullptr;
  }
  std::unique_ptr<ScreenSource> OpenDisplay() const { return Open(display_id, false); }
};

// A window by its title in the listing, once it shows (up to 30 s).
xcb_window_t FindWindow(const std::string& display, const std::string& title) {
  Conn c(xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  // Rebuilt on each round, so the failure message shows the last listing, or the last error, and
  // not an accumulation of all 300.
  std::string seen;
  for (int i = 0; i < 300; ++i) {
    auto listed = ListSources(c.get(), 0, getpid());
    seen = listed.ok() ? "" : listed.error().text();
    if (listed.ok()) {
      for (const CaptureSource& s : *listed) {
        if (s.is_window && s.title == title) return s.id;
        seen += " \"" + s.title + "\"";
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "\"" + title + "\" is not listed; the listing:" << seen;
  return XCB_NONE;
}

// Compares two tightly packed pictures of four bytes a pixel and skips the fourth, unused byte.
// Equal pictures would divide by zero and give 99 instead. A mean squared error of 1 gives about
// 48.1 dB; 50 dB allows about 0.65.
double Psnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(a[i * 4 + c]) - double(b[i * 4 + c]);
      sum += d * d;
    }
  }
  const double mse = sum / (pixels * 3.0);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(X11Grab, ADisplayGrabIsWhatFfmpegGrabsOfTheSameScreen) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  Painter painter(s.x.display());
  ASSERT_TRUE(painter.ok());
  constexpr uint16_t kW = 1920, kH = 1080;
  std::vector<uint8_t> pattern(size_t{kW} * kH * 4);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      // The three channels follow different formulas, so a shifted row or swapped channels would
      // show. The casts keep the low eight bits: at x = 100, y = 50 the bytes are 850 mod 256 =
      // 82, 100 ^ 50 = 86 and 312 mod 256 = 56.
      uint8_t* p = &pattern[(size_t{y} * kW + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y * 3);
      p[1] = static_cast<uint8_t>(x ^ y);
      p[2] = static_cast<uint8_t>((x * y) >> 4);
    }
  }
  painter.Put(pattern, kW, kH);

  // Opened only after the pattern is on the screen, so the first picture already holds it.
  auto source = s.OpenDisplay();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->width(), kW);
  EXPECT_EQ(source->height(), kH);
  Collector got;
  ASSERT_TRUE(source->Start(30, got.Callbacks()).ok());
  ASSERT_TRUE(got.WaitFor(1));
  source->Stop();
  const ScreenPicture ours = got.last();
  ASSERT_EQ(ours.width, kW);
  ASSERT_EQ(ours.height, kH);
  // No padding between rows, which the comparison below relies on as it walks both pictures as one
  // run of pixels.
  ASSERT_EQ(ours.stride, kW * 4);

  const std::string theirs = CommandOutput("ffmpeg -loglevel error -f x11grab -video_size 1920x1080 -i " +
                                           s.x.display() + " -frames:v 1 -f rawvideo -pix_fmt bgr0 -");
  // Must hold before the comparison, which reads a full picture from this string and would run
  // past the end of a short or empty one.
  ASSERT_EQ(theirs.size(), pattern.size());
  const double psnr = Psnr(ours.pixels.get(), reinterpret_cast<const uint8_t*>(theirs.data()), size_t{kW} * kH);
  // The bound against the plain pattern further down is looser because the pattern has no pointer.
  // Even 256 pixels wrong by the full 255 in a 1920x1080 picture leave a mean squared error of
  // about 8, or 39 dB, well above the 30 asked for there.
  EXPECT_GE(psnr, 50.0);
  std::printf("our grab against ffmpeg's: %.1f dB\n", psnr);
  // And both are the pattern, but for the pointer.
  EXPECT_GE(Psnr(ours.pixels.get(), pattern.data(), size_t{kW} * kH), 30.0);
}

TEST(X11Grab, AStillScreenGivesOnePictureThenOnlyChangesAndPointerMoves) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  Painter painter(s.x.display());
  s.x.Run({WindowFixture(), "300", "200", "on top", "Fixture"});
  const xcb_window_t window = FindWindow(s.x.display(), "on top");
  ASSERT_NE(window, XCB_NONE);
  auto source = s.OpenDisplay();
  ASSERT_TRUE(source);
  Collector got;
  ASSERT_TRUE(source->Start(30, got.Callbacks()).ok());
  ASSERT_TRUE(got.WaitFor(1));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(got.count(), 1u) << "nothing changed";

  // The root, then a window on it (the fixture's, at the top left corner).
  struct Paint {
    xcb_window_t on;
    int16_t x, y;  // on the screen and in its window alike
    uint32_t rgb;
  };
  for (const Paint& p : {Paint{painter.root(), 500, 400, 0xFF0000}, Paint{window, 10, 10, 0x0000FF}}) {
    // Read before painting; read afterwards, it might already include the new picture, and the
    // wait would then be for one that never comes.
    const size_t before = got.count();
    painter.Fill(p.on, p.rgb, p.x, p.y, 50, 50);
    ASSERT_TRUE(got.WaitFor(before + 1)) << "a painted screen is a new picture";
    const ScreenPicture painted = got.last();
    // Twenty pixels inside the 50 by 50 square, clear of its edges. The bytes lie as blue, green,
    // red, so red, the top byte of rgb, is compared with px[2].
    const uint8_t* px = painted.pixels.get() + (p.y + 20) * painted.stride + (p.x + 20) * 4;
    EXPECT_EQ(px[2], p.rgb >> 16);
    EXPECT_EQ(px[1], (p.rgb >> 8) & 0xFF);
    EXPECT_EQ(px[0], p.rgb & 0xFF);
  }
  // Lets a picture still under way from the last paint arrive, so that the next one counted is due
  // to the pointer.
  std::this_thread::sleep_for(500ms);
  const size_t before_move = got.count();
  const ScreenPicture before = got.last();

  // Goes to an area that nothing was painted on, so a difference there can only be the pointer.
  CommandOutput(s.Env() + "xdotool mousemove 1000 100");
  ASSERT_TRUE(got.WaitFor(before_move + 1)) << "the pointer moved";
  // And it is drawn where it went.
  const ScreenPicture moved = got.last();
  // Counts differing bytes in the 20 by 20 pixels around (1000, 100). The column runs over bytes,
  // hence the factor of 4. Any difference will do, as the pointer's shape is not known here.
  int differ = 0;
  for (int y = 90; y < 110; ++y) {
    for (int x = 990 * 4; x < 1010 * 4; ++x) {
      differ += before.pixels.get()[y * before.stride + x] != moved.pixels.get()[y * moved.stride + x];
    }
  }
  EXPECT_GT(differ, 0) << "no pointer in the picture";
  // Settles first, then watches for a full second: a grab that compared against a stale pointer
  // position would go on delivering.
  std::this_thread::sleep_for(500ms);
  const size_t after_move = got.count();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(got.count(), after_move) << "still again";
  // Stopped by hand because got is declared after source and so is destroyed first, while the
  // callbacks still point to it.
  source->Stop();
}

// At most `fps` a second whatever the screen does: counted over a while, never timed.
TEST(X11Grab, AScreenThatNeverStandsStillGivesAtMostFpsPicturesASecond) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  auto source = s.OpenDisplay();
  ASSERT_TRUE(source);
  Collector got;
  constexpr int kFps = 5;
  Busy busy(s.x.display());
  // The clock starts before Start and is read after Stop, so the measured time is never shorter
  // than the grab and a slow machine only loosens the bound.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(source->Start(kFps, got.Callbacks()).ok());
  // Shows that pictures do flow; a grab that delivered nothing would pass the upper bound too.
  ASSERT_TRUE(got.WaitFor(3));
  std::this_thread::sleep_for(1500ms);
  source->Stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The extra one is for the picture delivered at the very start: two seconds at 5 a second allow
  // 2 * 5 + 1 = 11.
  EXPECT_LE(static_cast<double>(got.count()), seconds * kFps + 1);
}

TEST(X11Grab, AWindowFollowsItsSizePausesUnmappedAndEndsWhenDestroyed) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  s.x.Run({WindowFixture(), "300", "200", "shared", "Fixture"});
  const xcb_window_t w = FindWindow(s.x.display(), "shared");
  ASSERT_NE(w, XCB_NONE);
  const std::string id = std::to_string(w);
  // What covers it does not show in its pictures.
  Painter painter(s.x.display());
  // Lies over the shared window's top left corner in red. If the grab read the screen and not the
  // window, these 100 by 100 pixels would fail the white count below.
  painter.Cover(0, 0, 100, 100, 0xFF0000);
  auto source = s.Open(w, true);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->width(), 300);
  EXPECT_EQ(source->height(), 200);
  Collector got;
  ASSERT_TRUE(source->Start(30, got.Callbacks()).ok());
  ASSERT_TRUE(got.WaitFor(1));
  {
    const ScreenPicture first = got.last();
    ASSERT_EQ(first.width, 300);
    ASSERT_EQ(first.height, 200);
    // The fixture is white, the pointer far off at the screen's middle.
    size_t white = 0;
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 300 * 4; ++x) {
        // Skips every fourth byte, which holds no colour. What remains is three bytes for each of
        // 300 * 200 pixels, 180000 in all, and each must be 255.
        if ((x & 3) != 3) white += first.pixels.get()[y * first.stride + x] == 255;
      }
    }
    EXPECT_EQ(white, 300u * 200 * 3);
  }

  CommandOutput(s.Env() + "xdotool windowsize " + id + " 400 250");
  // Waits for the size and not for a count, since pictures at the old size may still arrive after
  // the command returns.
  ASSERT_TRUE(got.WaitUntil([](const ScreenPicture& p) { return p.width == 400 && p.height == 250; }))
      << "pictures at the new size";
  EXPECT_EQ(got.last().stride, 400 * 4);

  CommandOutput(s.Env() + "xdotool windowunmap --sync " + id);
  // Leaves time for pictures taken before the unmapping to arrive, so the count read next is
  // settled.
  std::this_thread::sleep_for(300ms);
  const size_t unmapped = got.count();
  // Drawing and a pointer move inside the window's area would both give pictures if it were
  // mapped.
  painter.Fill(w, 0x0000FF, 0, 0, 100, 100);
  CommandOutput(s.Env() + "xdotool mousemove 50 50");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(got.count(), unmapped) << "no pictures while unmapped";
  EXPECT_TRUE(got.ended().empty()) << "an unmapped window only pauses";

  CommandOutput(s.Env() + "xdotool windowmap --sync " + id);
  // The painting above is not what is waited for: being mapped again must by itself bring a new
  // picture.
  ASSERT_TRUE(got.WaitFor(unmapped + 1)) << "mapped again";

  CommandOutput(s.Env() + "xdotool windowkill " + id);
  const auto ended = got.EndedOnce();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, "that window is gone");
  // The flag is true when the shared window itself is gone; a lost server or a removed display
  // ends with false.
  EXPECT_TRUE(ended[0].second);
  // Stopping a source that has already ended must be harmless.
  source->Stop();
}

// Under a window manager the listing names the terminal's own window inside the manager's
// frame; resizing goes through the manager, minimising unmaps it.
TEST(X11Grab, AnXtermUnderAWindowManagerResizesPausesMinimisedAndEndsWhenClosed) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  // Before the terminal starts, so that its window is framed from the outset and the listing has
  // to look inside the frame.
  ASSERT_TRUE(s.x.RunWindowManager()) << "openbox did not take the screen";
  const pid_t xterm = s.x.Run({"xterm", "-T", "a terminal", "-geometry", "80x24"});
  const xcb_window_t w = FindWindow(s.x.display(), "a terminal");
  ASSERT_NE(w, XCB_NONE);
  const std::string id = std::to_string(w);
  auto source = s.Open(w, true);
  ASSERT_TRUE(source);
  Collector got;
  ASSERT_TRUE(source->Start(30, got.Callbacks()).ok());
  ASSERT_TRUE(got.WaitFor(1));
  {
    const ScreenPicture first = got.last();
    EXPECT_EQ(first.width, source->width());
    EXPECT_EQ(first.height, source->height());
    // Mostly its white background, a few lines of text on it.
    size_t white = 0;
    for (int32_t y = 0; y < first.height; ++y) {
      const uint8_t* row = first.pixels.get() + size_t(y) * first.stride;
      for (int32_t x = 0; x < first.width; ++x) white += row[x * 4] == 255 && row[x * 4 + 1] == 255 && row[x * 4 + 2] == 255;
    }
    // More than nine tenths of the pixels must be white, written as a multiplication to stay in
    // whole numbers.
    EXPECT_GT(white * 10, size_t(first.width) * first.height * 9);
  }

  // The terminal rounds the size to its character cells: the picture follows what
  // xwininfo reads once it settled.
  CommandOutput(s.Env() + "xdotool windowsize --sync " + id + " 700 500");
  std::string info;
  // The pipeline strips the spaces, leaving two lines such as Width:700 and Height:500 for sscanf.
  // If the output does not parse, both stay 0 and the check below fails with the raw text, which
  // is why info lives outside the lambda.
  auto size_now = [&] {
    info = CommandOutput(s.Env() + "xwininfo -id " + id + " | grep -E 'Width|Height' | tr -d ' '");
    int width = 0, height = 0;
    std::sscanf(info.c_str(), "Width:%d\nHeight:%d", &width, &height);
    return std::pair(width, height);
  };
  const std::pair<int, int> size = size_now();
  const int width = size.first, height = size.second;
  // Makes sure the resize took effect; with an unchanged size the wait below could be met by an
  // old picture.
  ASSERT_GT(width, source->width()) << info;
  ASSERT_TRUE(got.WaitUntil([&](const ScreenPicture& p) { return p.width == width && p.height == height; }))
      << "pictures at " << width << "x" << height;

  CommandOutput(s.Env() + "xdotool windowminimize --sync " + id);
  std::this_thread::sleep_for(300ms);
  const size_t minimised = got.count();
  // Moves twice so that the pointer really changes place, wherever it was before.
  CommandOutput(s.Env() + "xdotool mousemove 10 10 mousemove 300 300");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(got.count(), minimised) << "no pictures while minimised";
  EXPECT_TRUE(got.ended().empty()) << "a minimised window only pauses";

  // Ending the terminal closes its connection, and the server then destroys its window. The source
  // must report that as a window gone, the same as in the test without a manager.
  kill(xterm, SIGTERM);  // reaped with the server
  const auto ended = got.EndedOnce();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, "that window is gone");
  EXPECT_TRUE(ended[0].second);
}

TEST(X11Grab, SixPicturesHeldStopTheGrabUntilOneIsLetGo) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  auto source = s.OpenDisplay();
  ASSERT_TRUE(source);
  Collector got(/*keep=*/true);
  Busy busy(s.x.display());
  ASSERT_TRUE(source->Start(60, got.Callbacks()).ok());
  ASSERT_TRUE(got.WaitFor(6));
  // At 60 a second there would be time for dozens more pictures, so a count still at 6 means the
  // grab is really waiting and not merely slow.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(got.count(), 6u) << "all six buffers are held";
  // Frees exactly one buffer, so exactly one more picture may come before six are held again.
  got.ReleaseOne();
  ASSERT_TRUE(got.WaitFor(7)) << "one let go";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(got.count(), 7u);
  got.ReleaseAll();
  // Seven so far plus six freed buffers: the grab must be able to fill all of them again.
  ASSERT_TRUE(got.WaitFor(13));
  source->Stop();
}

TEST(X11Grab, NoCallbackOnceStopReturnsAndPicturesOutliveTheSource) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  Busy busy(s.x.display());
  ScreenPicture kept;
  std::vector<uint8_t> copy;
  for (int round = 0; round < 8; ++round) {
    auto source = s.OpenDisplay();
    ASSERT_TRUE(source);
    Collector got;
    ASSERT_TRUE(source->Start(60, got.Callbacks()).ok());
    // Odd rounds stop a grab in full flow; even rounds stop right after Start, perhaps before the
    // first picture. The two hit Stop at different moments of the source's work.
    if (round % 2 == 1) {
      ASSERT_TRUE(got.WaitFor(3)) << "round " << round;
    }
    source->Stop();
    // Marked between the two Stops, so a callback set off by the second one counts as late as
    // well.
    got.Stopped();
    source->Stop();
    EXPECT_FALSE(source->Start(30, got.Callbacks()).ok()) << "a stopped source stays stopped";
    // The first round that waited for pictures, so last() is sure to hold pixels. The bytes are
    // copied while the source still exists, to compare after it is gone.
    if (round == 1) {
      kept = got.last();
      copy.assign(kept.pixels.get(), kept.pixels.get() + size_t(kept.height) * kept.stride);
    }
    source.reset();
    // Gives a stray callback time to show itself before the count is read, and before got goes out
    // of scope.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.late(), 0) << "round " << round;
  }
  // Its buffer stays readable after its source and connection are gone.
  ASSERT_TRUE(kept.pixels);
  // Six more sources have come and gone since the copy was made, so a buffer freed or reused too
  // early would probably differ by now.
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), kept.pixels.get()));

  // Never started: nothing to wait for.
  auto idle = s.OpenDisplay();
  ASSERT_TRUE(idle);
  idle->Stop();
}

TEST(X11Grab, ALostServerEndsTheShareOnce) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  auto source = s.OpenDisplay();
  ASSERT_TRUE(source);
  Collector got;
  ASSERT_TRUE(source->Start(30, got.Callbacks()).ok());
  ASSERT_TRUE(got.WaitFor(1));
  // The connection breaks under a running grab, which must end by itself, without anyone calling
  // Stop.
  s.x.Stop();
  const auto ended = got.EndedOnce();
  ASSERT_EQ(ended.size(), 1u);
  // Only asked to say something, as the wording is not fixed here. The flag is false because the
  // window or display was not what went away.
  EXPECT_FALSE(ended[0].first.empty());
  EXPECT_FALSE(ended[0].second);
  source->Stop();
}

// A second display made with RandR (the right half of the screen), shared, then taken away.
TEST(X11Grab, ADisplayThatGoesAwayEndsTheShareOnce) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  Conn c(xcb_connect(s.x.display().c_str(), nullptr), &xcb_disconnect);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  // RandR expects a client to announce its version before other requests, and monitors came with
  // version 1.5.
  free(xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr));
  const std::string name = "HALF";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, uint16_t(name.size()), name.data()), nullptr);
  ASSERT_NE(atom, nullptr);
  const xcb_atom_t half = atom->atom;
  free(atom);
  // By hand: the library's SetMonitor miscounts its length and breaks the connection.
  struct {
    // The opcode and the length can stay 0: xcb_send_request fills both in as it sends.
    uint8_t major = 0, minor = XCB_RANDR_SET_MONITOR;
    uint16_t length = 0;
    xcb_window_t window;
    // Filled below with the name, not primary, not automatic, no outputs, then position 960,0 and
    // size 960 by 1080 in pixels, and last the size in millimetres.
    xcb_randr_monitor_info_t info;
  } request{.window = root, .info = {half, 0, 0, 0, 960, 0, 960, 1080, 250, 280}};
  // xcb_send_request uses the two entries in front of the vector it is given for itself, so they
  // must exist; the request is the third, and parts + 2 is passed.
  iovec parts[3] = {{}, {}, {&request, sizeof request}};
  xcb_protocol_request_t proto{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_send_request(c.get(), XCB_REQUEST_CHECKED, parts + 2, &proto);
  // Flushes the request and waits until the server has handled it, so the listing below already
  // sees the new monitor. Had the request been refused, the count of displays would show it.
  free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  ASSERT_FALSE(xcb_connection_has_error(c.get()));
  auto displays = ListDisplays(c.get(), 0);
  ASSERT_TRUE(displays.ok()) << displays.error().text();
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_TRUE(std::any_of(displays->begin(), displays->end(), [&](auto& d) { return d.id == half; }))
      << "a display without outputs goes by its name";

  Painter painter(s.x.display());
  // Green at the left edge of the half, at 960,0 on the screen and so at 0,0 in the shared
  // picture. The check below reads the green byte at 5,5; a grab that ignored the display's offset
  // would miss it.
  painter.Fill(painter.root(), 0x00FF00, 960, 0, 10, 10);
  auto source = s.Open(half, false);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->width(), 960);
  EXPECT_EQ(source->height(), 1080);
  Collector got;
  ASSERT_TRUE(source->Start(30, got.Callbacks()).ok());
  ASSERT_TRUE(got.WaitFor(1));
  const ScreenPicture first = got.last();
  ASSERT_EQ(first.width, 960);
  EXPECT_EQ(first.pixels.get()[5 * first.stride + 5 * 4 + 1], 0xFF) << "its corner is the screen's middle";

  xcb_randr_delete_monitor(c.get(), root, half);
  // Only makes sure that the removal reached the server; the source has to notice it over its own
  // connection.
  free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  const auto ended = got.EndedOnce();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, "display not found");
  // A vanished display ends with the same text as one that was never there, and with the flag
  // false, unlike a window.
  EXPECT_FALSE(ended[0].second);
}

TEST(X11Grab, SourcesThatCannotBeSharedAreRefusedWithTheirText) {
  Screen s;
  ASSERT_NE(s.display_id, 0u) << "Xvfb did not start";
  s.x.Run({WindowFixture(), "15", "300", "too narrow", "Fixture", "latin1"});
  Conn c(xcb_connect(s.x.display().c_str(), nullptr), &xcb_disconnect);
  xcb_window_t narrow = XCB_NONE;
  // Up to 200 tries with a pause of 100 ms, so at least 20 seconds for the fixture to map its
  // window.
  for (int i = 0; i < 200 && narrow == XCB_NONE; ++i) {
    // Below the listing's least size, so looked for by xdotool.
    int status = 0;
    const std::string out = CommandOutput(s.Env() + "xdotool search --name 'too narrow' 2>/dev/null", &status);
    // Takes the first number if several lines come back. The status and the empty check come first
    // because stoul throws on text without a number.
    if (status == 0 && !out.empty()) narrow = static_cast<xcb_window_t>(std::stoul(out));
    if (narrow == XCB_NONE) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(narrow, XCB_NONE);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;

  struct Case {
    const char* name;
    std::string display;
    uint32_t id;
    bool is_window;
    std::string text;  // what the error begins with
  };
  // The four window cases and displays are tried on a live server, so their errors come from the
  // lookup; only the last row fails while connecting.
  const Case cases[] = {
      {"no such display", s.x.display(), s.display_id + 12345, false, "display not found"},
      {"no such window", s.x.display(), 0x7ffffff0, true, "that window is gone"},
      {"a window below 16 wide", s.x.display(), narrow, true, "that window is gone"},
      {"the root is no window to share", s.x.display(), root, true, "that window is gone"},
      {"no server", ":9999", s.display_id, false, "cannot connect to the X server :9999"},
  };
  for (const Case& k : cases) {
    auto opened = OpenX11Screen(k.display)(k.id, k.is_window, nullptr);
    // Asserted before the error is read, since a result that succeeded has no error to ask for.
    ASSERT_FALSE(opened.ok()) << k.name;
    EXPECT_EQ(opened.error().text(), k.text) << k.name;
  }

  auto source = s.OpenDisplay();
  ASSERT_TRUE(source);
  Collector got;
  ASSERT_TRUE(source->Start(30, got.Callbacks()).ok());
  // The second Start must be refused while the first grab is still running, not only after a Stop.
  EXPECT_FALSE(source->Start(30, got.Callbacks()).ok()) << "started once";
}

}  // namespace
}  // namespace orvy::platform
