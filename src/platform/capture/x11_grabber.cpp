#include "platform/capture/x11_grabber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/capture/cursor_blend.h"
#include "platform/capture/shm_pool.h"
#include "platform/capture/x11_sources.h"
#include "platform/capture/x_reply.h"

namespace orvy::platform {

GrabShared::GrabShared() : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GrabShared::~GrabShared() {
  if (wake_fd >= 0) close(wake_fd);
}

void GrabShared::Wake() {
  stopping = true;
  uint64_t one = 1;
  if (wake_fd >= 0 && write(wake_fd, &one, sizeof one) < 0) {
    // Full or closed: the thread is waking anyway or gone.
  }
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kWindowGone[] = "that window is gone";
constexpr char kDisplayNotFound[] = "display not found";

// A request the server refused: the window went away, was unmapped or resized under the
// grab, a display's rectangle left the screen. That picture is skipped. Anything else
// (no answer, a broken connection) means the server is lost.
bool Refused(const Error& e) { return e.text() == kBadWindow || e.text().rfind("X error ", 0) == 0; }

// Where the pointer is, relative to the picture's top left corner.
struct Pointer {
  bool on_screen = false;  // on the source's screen at all
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Pointer&) const = default;
};

class Grabber {
 public:
  Grabber(xcb_connection_t* conn, GrabTarget target, std::shared_ptr<GrabShared> shared)
      : conn_(conn), t_(target), shared_(std::move(shared)) {}

  void Run();

 private:
  enum class Outcome { delivered, all_held, skipped, lost };

  Status Setup();
  void Teardown();
  bool DrainEvents();
  void Handle(const xcb_generic_event_t* ev);
  Status PollPointer();
  void RecheckDisplay();
  Outcome Grab(Clock::time_point now);
  void Wait(Clock::time_point until);
  void End(std::string text, bool window_gone) {
    if (!end_) end_.emplace(std::move(text), window_gone);
  }
  void FreePixmap() {
    if (pixmap_ != XCB_NONE) xcb_free_pixmap(conn_, pixmap_);
    pixmap_ = XCB_NONE;
  }
  // Whether the cursor, with its last known extent, shows in the picture at `p`.
  bool Shows(const Pointer& p) const {
    const int32_t left = p.x - hot_x_, top = p.y - hot_y_;
    return p.on_screen && left < t_.width && top < t_.height && left + cursor_w_ > 0 && top + cursor_h_ > 0;
  }
  Clock::duration Period() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / shared_->fps.load()));
  }

  xcb_connection_t* const conn_;
  GrabTarget t_;
  const std::shared_ptr<GrabShared> shared_;
  std::shared_ptr<ShmPool> pool_;
  xcb_damage_damage_t damage_ = XCB_NONE;
  xcb_pixmap_t pixmap_ = XCB_NONE;  // a window's pixmap as named, or none until the next grab
  uint8_t damage_event_ = 0;
  uint8_t xfixes_event_ = 0;
  std::optional<uint8_t> randr_event_;

  bool first_ = true;  // the first picture comes whatever changed
  bool dirty_ = false;
  bool displays_changed_ = false;
  std::optional<std::pair<std::string, bool>> end_;

  // The cursor now and as in the last picture.
  Pointer pointer_;
  Pointer drawn_;
  uint32_t cursor_serial_ = 0;
  uint32_t drawn_serial_ = 0;
  int32_t cursor_w_ = 32;
  int32_t cursor_h_ = 32;
  int32_t hot_x_ = 0;
  int32_t hot_y_ = 0;
};

Status Grabber::Setup() {
  pool_ = ShmPool::Make(conn_);
  damage_event_ = xcb_get_extension_data(conn_, &xcb_damage_id)->first_event;
  xfixes_event_ = xcb_get_extension_data(conn_, &xcb_xfixes_id)->first_event;
  if (t_.is_window) {
    // Automatic: the server still draws the window on the screen itself.
    xcb_composite_redirect_window(conn_, t_.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  } else {
    // A new screen size comes with RandR's notice; displays added or taken away only with
    // the root's ConfigureNotify.
    const uint32_t events[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(conn_, t_.root, XCB_CW_EVENT_MASK, events);
    if (const auto* randr = xcb_get_extension_data(conn_, &xcb_randr_id); randr && randr->present) {
      randr_event_ = randr->first_event;
      xcb_randr_select_input(conn_, t_.root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
  }
  damage_ = xcb_generate_id(conn_);
  xcb_damage_create(conn_, damage_, t_.window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  xcb_xfixes_select_cursor_input(conn_, t_.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  auto sync = Await<xcb_get_input_focus_reply_t>(conn_, xcb_get_input_focus(conn_));
  if (!sync) return sync.error();
  return Ok();
}

void Grabber::Teardown() {
  FreePixmap();
  if (damage_ != XCB_NONE) xcb_damage_destroy(conn_, damage_);
  if (t_.is_window) xcb_composite_unredirect_window(conn_, t_.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  if (pool_) pool_->Close();
  xcb_flush(conn_);
  // Pictures still held keep the pool, and their memory, alive.
  pool_.reset();
  xcb_disconnect(conn_);
}

bool Grabber::DrainEvents() {
  bool any = false;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
    Handle(ev);
    free(ev);
    any = true;
  }
  return any;
}

void Grabber::Handle(const xcb_generic_event_t* ev) {
  const uint8_t type = ev->response_type & 0x7f;
  // 0 is the error of a request sent without waiting (naming the pixmap of a window that
  // was just unmapped, freeing it after the window went): the grab that follows tells.
  if (type == 0) return;
  if (t_.is_window) {
    switch (type) {
      case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
        if (e->window != t_.window) return;
        if (e->width != t_.width || e->height != t_.height || e->border_width != t_.border) {
          t_.width = e->width;
          t_.height = e->height;
          t_.border = e->border_width;
          // The window has a new pixmap: the one named shows its old size.
          FreePixmap();
          dirty_ = true;
        }
        return;
      }
      case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<const xcb_unmap_notify_event_t*>(ev)->window != t_.window) return;
        t_.mapped = false;
        FreePixmap();
        return;
      case XCB_MAP_NOTIFY:
        if (reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window != t_.window) return;
        t_.mapped = true;
        dirty_ = true;
        // A window manager gives a window back its own border while it is withdrawn and
        // takes it away again as it frames the window anew, not always with a notice we
        // see: grabbed with the old border, every picture would be refused. The server's
        // word on the geometry is asked for at every map.
        if (auto geometry = Await<xcb_get_geometry_reply_t>(conn_, xcb_get_geometry(conn_, t_.window))) {
          const auto& g = **geometry;
          if (g.width != t_.width || g.height != t_.height || g.border_width != t_.border) {
            t_.width = g.width;
            t_.height = g.height;
            t_.border = g.border_width;
          }
        }
        FreePixmap();
        return;
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(ev)->window == t_.window) End(kWindowGone, true);
        return;
      default:
        break;
    }
  }
  if (!t_.is_window && type == XCB_CONFIGURE_NOTIFY) {
    displays_changed_ = true;
  } else if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
    dirty_ = true;
  } else if (type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
    cursor_serial_ = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(ev)->cursor_serial;
    if (cursor_serial_ != drawn_serial_ && Shows(pointer_)) dirty_ = true;
  } else if (randr_event_ && type == *randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    displays_changed_ = true;
  }
}

Status Grabber::PollPointer() {
  auto reply = Await<xcb_query_pointer_reply_t>(conn_, xcb_query_pointer(conn_, t_.window));
  if (!reply) return Refused(reply.error()) ? Ok() : reply.error();
  const auto& r = **reply;
  // Relative to a window's inside, or to a display's corner on the root.
  pointer_ = {r.same_screen != 0, t_.is_window ? r.win_x : r.root_x - t_.x, t_.is_window ? r.win_y : r.root_y - t_.y};
  if (pointer_ != drawn_ && (Shows(pointer_) || Shows(drawn_))) dirty_ = true;
  return Ok();
}

void Grabber::RecheckDisplay() {
  auto displays = ListDisplays(conn_, t_.screen);
  if (!displays) {
    if (!Refused(displays.error())) End(displays.error().text(), false);
    return;
  }
  auto it = std::find_if(displays->begin(), displays->end(), [&](const CaptureSource& d) { return d.id == t_.id; });
  if (it == displays->end()) return End(kDisplayNotFound, false);
  if (it->x != t_.x || it->y != t_.y || it->width != t_.width || it->height != t_.height) {
    t_.x = it->x;
    t_.y = it->y;
    t_.width = it->width;
    t_.height = it->height;
    dirty_ = true;
  }
}

Grabber::Outcome Grabber::Grab(Clock::time_point now) {
  const int32_t w = t_.width, h = t_.height;
  if (w < 1 || h < 1) return Outcome::skipped;
  const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  auto taken = pool_->Take(bytes);
  if (!taken) {
    End(taken.error().text(), false);
    return Outcome::lost;
  }
  ShmPool::Buffer* buffer = *taken;
  if (buffer == nullptr) return Outcome::all_held;

  xcb_drawable_t drawable = t_.root;
  int32_t x = t_.x, y = t_.y;
  if (t_.is_window) {
    if (pixmap_ == XCB_NONE) {
      pixmap_ = xcb_generate_id(conn_);
      xcb_composite_name_window_pixmap(conn_, t_.window, pixmap_);
    }
    drawable = pixmap_;
    x = y = t_.border;
  }
  // Damage from here on asks for the next picture.
  xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE);
  auto image_cookie = xcb_shm_get_image(conn_, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y),
                                        static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u,
                                        XCB_IMAGE_FORMAT_Z_PIXMAP, buffer->segment, 0);
  auto cursor_cookie = xcb_xfixes_get_cursor_image(conn_);
  auto pointer_cookie = xcb_query_pointer(conn_, t_.window);
  auto image = Await<xcb_shm_get_image_reply_t>(conn_, image_cookie);
  if (!image) {
    xcb_discard_reply(conn_, cursor_cookie.sequence);
    xcb_discard_reply(conn_, pointer_cookie.sequence);
    pool_->GiveBack(buffer);
    if (!Refused(image.error())) {
      End(image.error().text(), false);
      return Outcome::lost;
    }
    FreePixmap();
    return Outcome::skipped;
  }
  auto cursor = Await<xcb_xfixes_get_cursor_image_reply_t>(conn_, cursor_cookie);
  auto pointer = Await<xcb_query_pointer_reply_t>(conn_, pointer_cookie);
  if ((*image)->size < bytes) {
    // Not 4 bytes a pixel after all.
    pool_->GiveBack(buffer);
    return Outcome::skipped;
  }

  if (pointer) {
    const auto& r = **pointer;
    pointer_ = {r.same_screen != 0, t_.is_window ? r.win_x : r.root_x - t_.x, t_.is_window ? r.win_y : r.root_y - t_.y};
  }
  if (cursor && pointer) {
    const auto& c = **cursor;
    cursor_w_ = c.width;
    cursor_h_ = c.height;
    hot_x_ = c.xhot;
    hot_y_ = c.yhot;
    drawn_serial_ = cursor_serial_ = c.cursor_serial;
    if (pointer_.on_screen) {
      BlendCursor(buffer->data, w, h, w * 4, xcb_xfixes_get_cursor_image_cursor_image(cursor->get()), c.width,
                  c.height, pointer_.x - c.xhot, pointer_.y - c.yhot);
    }
  }
  drawn_ = pointer_;

  ScreenPicture picture;
  picture.width = w;
  picture.height = h;
  picture.stride = w * 4;
  picture.pixels = pool_->Hand(buffer);
  picture.at = now;
  shared_->Call([&] {
    if (shared_->callbacks.picture) shared_->callbacks.picture(std::move(picture));
  });
  return Outcome::delivered;
}

void Grabber::Wait(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return;
  pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}};
  poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
}

void Grabber::Run() {
  if (auto set = Setup(); !set) End(set.error().text(), false);
  Clock::time_point next_tick = Clock::now();
  Clock::time_point next_allowed = next_tick;
  bool starved = false;  // every buffer was held at the last try: wait for the next tick
  while (!shared_->stopping && !end_) {
    DrainEvents();
    if (end_) break;
    if (xcb_connection_has_error(conn_)) {
      End("the X connection is broken", false);
      break;
    }
    if (displays_changed_) {
      displays_changed_ = false;
      RecheckDisplay();
      if (end_) break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + Period();
      starved = false;
      if (auto polled = PollPointer(); !polled) {
        End(polled.error().text(), false);
        break;
      }
    }
    const bool wanted = t_.mapped && (first_ || dirty_) && !starved;
    if (wanted && now >= next_allowed) {
      switch (Grab(now)) {
        case Outcome::delivered:
          first_ = false;
          dirty_ = false;
          next_allowed = now + Period();
          break;
        case Outcome::skipped:
          next_allowed = now + Period();
          break;
        case Outcome::all_held:
          starved = true;
          break;
        case Outcome::lost:
          break;
      }
      continue;
    }
    // Replies waited for above may have brought events along.
    if (DrainEvents()) continue;
    Wait(wanted ? std::min(next_tick, next_allowed) : next_tick);
  }
  if (end_ && !shared_->stopping) {
    shared_->Call([&] {
      if (shared_->callbacks.ended) shared_->callbacks.ended(end_->first, end_->second);
    });
  }
  Teardown();
}

}  // namespace

void RunGrab(xcb_connection_t* conn, GrabTarget target, std::shared_ptr<GrabShared> shared) {
  Grabber(conn, target, shared).Run();
  {
    std::lock_guard lock(shared->mu);
    shared->done = true;
  }
  shared->cv.notify_all();
}

}  // namespace orvy::platform
