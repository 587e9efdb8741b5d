#include "platform/capture/x11_grab.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/capture/x11_grabber.h"
#include "platform/capture/x11_sources.h"
#include "platform/capture/x_reply.h"

namespace orvy::platform {

namespace {

constexpr int32_t kLeastSide = 16;
constexpr auto kStopWait = std::chrono::seconds(3);

using Conn = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

Error WindowGone() { return Error("that window is gone", ErrorKind::gone); }

// The extensions a grab needs, asked all at once; once a later reply is in, theirs are
// too, so xcb's own (unbounded) wait for them ends at once.
Status NeedExtensions(xcb_connection_t* conn, bool window) {
  for (xcb_extension_t* e : {&xcb_shm_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_composite_id, &xcb_randr_id}) {
    xcb_prefetch_extension_data(conn, e);
  }
  auto sync = Await<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn));
  if (!sync) return sync.error();
  struct Need {
    xcb_extension_t* ext;
    const char* name;
    bool needed;
  };
  for (const Need& n : {Need{&xcb_shm_id, "MIT-SHM", true}, Need{&xcb_damage_id, "DAMAGE", true},
                        Need{&xcb_xfixes_id, "XFIXES", true}, Need{&xcb_composite_id, "Composite", window}}) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, n.ext);
    if (n.needed && (data == nullptr || !data->present)) {
      return Error(std::string("the X server has no ") + n.name + " extension");
    }
  }
  // Each extension wants its version asked before it is used.
  auto shm = Await<xcb_shm_query_version_reply_t>(conn, xcb_shm_query_version(conn));
  if (!shm) return shm.error();
  if ((*shm)->major_version < 1 || ((*shm)->major_version == 1 && (*shm)->minor_version < 2)) {
    return Error("the X server cannot pass shared memory (MIT-SHM 1.2)");
  }
  auto damage = Await<xcb_damage_query_version_reply_t>(conn, xcb_damage_query_version(conn, 1, 1));
  if (!damage) return damage.error();
  auto xfixes = Await<xcb_xfixes_query_version_reply_t>(conn, xcb_xfixes_query_version(conn, 4, 0));
  if (!xfixes) return xfixes.error();
  if ((*xfixes)->major_version < 2) return Error("the X server's XFIXES is too old for cursor images");
  if (window) {
    auto composite = Await<xcb_composite_query_version_reply_t>(conn, xcb_composite_query_version(conn, 0, 2));
    if (!composite) return composite.error();
    if ((*composite)->major_version == 0 && (*composite)->minor_version < 2) {
      return Error("the X server's Composite is too old to name window pixmaps");
    }
  }
  return Ok();
}

// Pictures are handed on as B G R X: 4 bytes a pixel, least significant byte first.
Status FourBytesAPixel(xcb_connection_t* conn, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == depth && it.data->bits_per_pixel == 32) return Ok();
    }
  }
  return Error("the X server's pixels are not 4 bytes (depth " + std::to_string(depth) + ")");
}

Result<GrabTarget> FindDisplay(xcb_connection_t* conn, xcb_screen_t* screen, int screen_number, uint32_t id) {
  auto displays = ListDisplays(conn, screen_number);
  if (!displays) return displays.error();
  auto it = std::find_if(displays->begin(), displays->end(), [&](const CaptureSource& d) { return d.id == id; });
  if (it == displays->end() || it->width < kLeastSide || it->height < kLeastSide) return Error("display not found");
  ORVY_TRY(FourBytesAPixel(conn, screen->root_depth));
  GrabTarget t;
  t.window = screen->root;
  t.x = it->x;
  t.y = it->y;
  t.width = it->width;
  t.height = it->height;
  return t;
}

Result<GrabTarget> FindWindow(xcb_connection_t* conn, xcb_screen_t* screen, uint32_t id) {
  if (id == screen->root) return WindowGone();
  // Asked before the window's state is read, so that no change after it goes unseen.
  const uint32_t events[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_change_window_attributes(conn, id, XCB_CW_EVENT_MASK, events);
  auto attrs = Await<xcb_get_window_attributes_reply_t>(conn, xcb_get_window_attributes(conn, id));
  if (!attrs) return attrs.error().text() == kBadWindow ? WindowGone() : attrs.error();
  // A window that was there a moment ago and is no drawable now has just gone.
  auto geometry = Await<xcb_get_geometry_reply_t>(conn, xcb_get_geometry(conn, id));
  if (!geometry) {
    const std::string& text = geometry.error().text();
    return text == kBadWindow || text.rfind("X error ", 0) == 0 ? WindowGone() : geometry.error();
  }
  if ((*geometry)->width < kLeastSide || (*geometry)->height < kLeastSide ||
      (*attrs)->_class == XCB_WINDOW_CLASS_INPUT_ONLY || (*geometry)->root != screen->root) {
    return WindowGone();
  }
  ORVY_TRY(FourBytesAPixel(conn, (*geometry)->depth));
  GrabTarget t;
  t.is_window = true;
  t.window = id;
  t.width = (*geometry)->width;
  t.height = (*geometry)->height;
  t.border = (*geometry)->border_width;
  t.mapped = (*attrs)->map_state != XCB_MAP_STATE_UNMAPPED;
  return t;
}

class X11ScreenSource final : public ScreenSource {
 public:
  X11ScreenSource(Conn conn, GrabTarget target)
      : conn_(std::move(conn)), target_(target), shared_(std::make_shared<GrabShared>()) {}
  ~X11ScreenSource() override { Stop(); }

  int32_t width() const override { return target_.width; }
  int32_t height() const override { return target_.height; }

  Status Start(int fps, Callbacks callbacks) override {
    std::lock_guard lock(mu_);
    if (stopped_) return Error("the screen grab has stopped");
    if (thread_.joinable()) return Error("the screen grab has already started");
    if (shared_->wake_fd < 0) return Error("the screen grab cannot be woken");
    shared_->callbacks = std::move(callbacks);
    shared_->fps = std::max(fps, 1);
    thread_ = std::thread(RunGrab, conn_.release(), target_, shared_);
    return Ok();
  }

  void SetFps(int fps) override { shared_->fps = std::max(fps, 1); }

  void Stop() override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    shared_->Wake();
    std::unique_lock gate(shared_->mu);
    shared_->closed = true;
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      // From a callback after all: the thread ends by itself once it returns.
      thread_.detach();
      return;
    }
    shared_->cv.wait_for(gate, kStopWait, [&] { return shared_->done; });
    // No callback starts any more; one under way is finished first.
    shared_->cv.wait(gate, [&] { return !shared_->calling; });
    const bool done = shared_->done;
    gate.unlock();
    // A server that does not answer holds the thread up to its reply deadline; it lets go
    // of everything by itself then.
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  // mu_ guards stopped_ and thread_ (Start and Stop); the thread's side is in shared_.
  std::mutex mu_;
  Conn conn_;  // until the thread takes it
  const GrabTarget target_;
  const std::shared_ptr<GrabShared> shared_;
  bool stopped_ = false;
  std::thread thread_;
};

// xcb_connect reads the authority file's name into libXau's one static buffer: two at once
// would share it. Ours at least come one at a time.
Conn Connect(const std::string& display, int* screen_number) {
  static std::mutex connecting;
  std::lock_guard lock(connecting);
  return Conn(xcb_connect(display.empty() ? nullptr : display.c_str(), screen_number), &xcb_disconnect);
}

Result<std::unique_ptr<ScreenSource>> Open(const std::string& display, uint32_t id, bool is_window) {
  int screen_number = 0;
  Conn conn = Connect(display, &screen_number);
  if (xcb_connection_has_error(conn.get())) {
    return Error("cannot connect to the X server" + (display.empty() ? std::string() : " " + display));
  }
  xcb_screen_t* screen = ScreenOf(conn.get(), screen_number);
  if (screen == nullptr) return Error("no such X screen");
  ORVY_TRY(NeedExtensions(conn.get(), is_window));
  auto target = is_window ? FindWindow(conn.get(), screen, id) : FindDisplay(conn.get(), screen, screen_number, id);
  if (!target) return target.error();
  target->id = id;
  target->screen = screen_number;
  target->root = screen->root;
  return std::unique_ptr<ScreenSource>(std::make_unique<X11ScreenSource>(std::move(conn), *target));
}

}  // namespace

ScreenSourceOpener OpenX11Screen(std::string display) {
  // Nothing to wait for on X11: the cancel is never needed.
  return [display = std::move(display)](uint32_t id, bool is_window, const CancelPtr&) {
    return Open(display, id, is_window);
  };
}

}  // namespace orvy::platform
