/*
 * Builds the list of shareable sources by querying the X server step by step, each answer being
 * needed before the next question. Displays come first, then the candidate windows from front to
 * back, each of which is filtered and described on its own. ListSources and ListDisplays check the
 * connection and find the screen before any query, and share the display part, so a display has
 * the same id in both. A window that vanishes midway becomes an empty optional and is passed over,
 * while other errors travel up as a failed Result and end the listing. No state is kept between
 * calls.
 */
#include "platform/capture/x11_sources.h"

#include <xcb/randr.h>

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/capture/window_process.h"
#include "platform/capture/x_reply.h"

namespace orvy::platform {

namespace {

constexpr size_t kTitleBytes = 255;
constexpr size_t kAppBytes = 127;
constexpr size_t kPathBytes = 1023;

// The 0 in the request makes the server create a name it does not know yet, so a property that
// nobody uses still gets an atom here. Its absence shows later, in ReadProperty.
Result<xcb_atom_t> Atom(xcb_connection_t* conn, std::string_view name) {
  auto reply = Await<xcb_intern_atom_reply_t>(
      conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.data()));
  if (!reply) return reply.error();
  return (*reply)->atom;
}

struct Property {
  xcb_atom_t type = XCB_NONE;
  std::string bytes;
};

// A property's value as bytes (any type); none when unset.
Result<std::optional<Property>> ReadProperty(xcb_connection_t* conn, xcb_window_t w, xcb_atom_t name) {
  // The length counts 4-byte units, so 1 << 16 reads at most 256 KiB from the start of the value.
  // Anything longer is cut without an error.
  auto reply = Await<xcb_get_property_reply_t>(conn, xcb_get_property(conn, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                                       1 << 16));
  if (!reply) return reply.error();
  // An unset property is no failure. It also stays distinct from one that is set but empty, which
  // gives a Property with no bytes.
  if ((*reply)->type == XCB_NONE) return std::optional<Property>();
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply->get()));
  int n = xcb_get_property_value_length(reply->get());
  return std::optional<Property>(Property{(*reply)->type, std::string(data, static_cast<size_t>(std::max(n, 0)))});
}

std::string Latin1ToUTF8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9
      // becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A text property as UTF-8: STRING is Latin-1; anything else is taken as UTF-8 and its bad
// bytes replaced, so one odd title cannot spoil the whole listing's JSON.
std::string TextOf(const Property& p) {
  std::string_view bytes = p.bytes;
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return p.type == XCB_ATOM_STRING ? Latin1ToUTF8(bytes) : ValidUTF8(bytes);
}

struct Atoms {
  xcb_atom_t stacking = XCB_NONE;
  xcb_atom_t net_wm_name = XCB_NONE;
};

Result<Atoms> InternAtoms(xcb_connection_t* conn) {
  Atoms a;
  auto stacking = Atom(conn, "_NET_CLIENT_LIST_STACKING");
  if (!stacking) return stacking.error();
  auto name = Atom(conn, "_NET_WM_NAME");
  if (!name) return name.error();
  a.stacking = *stacking;
  a.net_wm_name = *name;
  return a;
}

// The displays: RandR 1.5's active monitors, else the whole screen as one.
Result<std::vector<CaptureSource>> Displays(xcb_connection_t* conn, xcb_screen_t* screen) {
  std::vector<CaptureSource> out;
  auto version = Await<xcb_randr_query_version_reply_t>(conn, xcb_randr_query_version(conn, 1, 5));
  // A failed version query or an older RandR, such as 1.4, leaves the list empty and leads to the
  // whole-screen entry below. Once monitors are supported, a failure to read them is an error
  // instead.
  bool monitors = version.ok() && ((*version)->major_version > 1 || (*version)->minor_version >= 5);
  if (monitors) {
    auto reply = Await<xcb_randr_get_monitors_reply_t>(conn, xcb_randr_get_monitors(conn, screen->root, 1));
    if (!reply) return reply.error();
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      CaptureSource d;
      const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
      // The grabber finds its display again by this id, so it must not depend on the position in
      // the list. A monitor without outputs goes by its name atom.
      d.id = xcb_randr_monitor_info_outputs_length(it.data) > 0 ? outputs[0] : it.data->name;
      d.x = it.data->x;
      d.y = it.data->y;
      d.width = it.data->width;
      d.height = it.data->height;
      out.push_back(std::move(d));
    }
  }
  // This also covers a server that supports monitors but reports none active. The place stays 0,
  // 0, the root's own corner.
  if (out.empty()) {
    CaptureSource d;
    d.id = screen->root;
    d.width = screen->width_in_pixels;
    d.height = screen->height_in_pixels;
    out.push_back(std::move(d));
  }
  // Titles follow the position in the list, so they can shift when a display is added or removed.
  // Only the id identifies one.
  for (size_t i = 0; i < out.size(); ++i) out[i].title = Sprintf("Display %d", static_cast<int>(i + 1));
  return out;
}

// The candidate windows, front first.
Result<std::vector<xcb_window_t>> Stacking(xcb_connection_t* conn, xcb_screen_t* screen, const Atoms& atoms) {
  std::vector<xcb_window_t> out;
  auto managed = ReadProperty(conn, screen->root, atoms.stacking);
  if (!managed) return managed.error();
  // A list that is set but empty gives no windows; the root's children are used only when the
  // property is missing or has another type.
  if (*managed && (*managed)->type == XCB_ATOM_WINDOW) {
    const std::string& b = (*managed)->bytes;
    // Each window id takes 4 bytes, and an incomplete one at the end is dropped: 10 bytes give two
    // windows. The bytes are copied because the string's buffer is not an array of window ids.
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      xcb_window_t w;
      std::copy_n(b.data() + i, 4, reinterpret_cast<char*>(&w));
      out.push_back(w);
    }
  } else {
    auto tree = Await<xcb_query_tree_reply_t>(conn, xcb_query_tree(conn, screen->root));
    if (!tree) return tree.error();
    const xcb_window_t* kids = xcb_query_tree_children(tree->get());
    out.assign(kids, kids + xcb_query_tree_children_length(tree->get()));
  }
  // Both lists run from the bottom of the stack up.
  std::reverse(out.begin(), out.end());
  return out;
}

// One window as a source; none when it is not to be listed or went away meanwhile.
Result<std::optional<CaptureSource>> WindowSource(xcb_connection_t* conn, xcb_window_t w, const Atoms& atoms,
                                                  int32_t own_pid, bool local_pids) {
  using None = std::optional<CaptureSource>;
  // The window may be destroyed between any two of the requests below, so each reply is checked
  // with this. Only that error skips the window; others fail the whole listing.
  auto gone = [](const Error& e) { return e.text() == kBadWindow; };
  auto attrs = Await<xcb_get_window_attributes_reply_t>(conn, xcb_get_window_attributes(conn, w));
  if (!attrs) return gone(attrs.error()) ? Result<None>(None()) : attrs.error();
  // Viewable means that the window and all its ancestors are mapped. An input-only window has no
  // pixels to show.
  if ((*attrs)->map_state != XCB_MAP_STATE_VIEWABLE || (*attrs)->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return None();
  auto geometry = Await<xcb_get_geometry_reply_t>(conn, xcb_get_geometry(conn, w));
  if (!geometry) return gone(geometry.error()) ? Result<None>(None()) : geometry.error();
  if ((*geometry)->width < kLeastShareWidth || (*geometry)->height < kLeastShareHeight) return None();

  std::string title;
  // The second name is read only when the first is unset or empty, so a UTF-8 title wins over the
  // older WM_NAME.
  for (xcb_atom_t name : {atoms.net_wm_name, static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
    auto p = ReadProperty(conn, w, name);
    if (!p) return gone(p.error()) ? Result<None>(None()) : p.error();
    if (*p) title = TextOf(**p);
    if (!title.empty()) break;
  }
  if (title.empty()) return None();

  auto pid = WindowProcess(conn, w);
  if (!pid) return gone(pid.error()) ? Result<None>(None()) : pid.error();
  // A process id of 0 never matches, so such a window stays listed even if own_pid is 0 too.
  if (*pid != 0 && *pid == own_pid) return None();

  CaptureSource s;
  s.id = w;
  s.is_window = true;
  s.width = (*geometry)->width;
  s.height = (*geometry)->height;
  s.title = std::string(CutUTF8(title, kTitleBytes));
  auto wm_class = ReadProperty(conn, w, XCB_ATOM_WM_CLASS);
  if (!wm_class) return gone(wm_class.error()) ? Result<None>(None()) : wm_class.error();
  if (*wm_class) {
    // Two strings, the instance and then the class, each ended by a NUL.
    const std::string& b = (*wm_class)->bytes;
    size_t first = b.find('\0');
    if (first != std::string::npos) {
      // For "xterm", NUL, "XTerm", NUL, the first NUL is at 5 and the next at 11, so 5 bytes from
      // index 6 are taken. Without a second NUL the length becomes huge and substr stops at the
      // end.
      s.app = std::string(CutUTF8(ValidUTF8(std::string_view(b).substr(first + 1, b.find('\0', first + 1) - first - 1)),
                                  kAppBytes));
    }
  }
  if (local_pids) s.path = std::string(CutUTF8(ProcessPath(*pid), kPathBytes));
  return std::optional<CaptureSource>(std::move(s));
}

}  // namespace

// The result points into the connection's setup data: it must not be freed and is valid only while
// the connection is open. A number past the last screen gives null; a negative one gives the first
// screen.
xcb_screen_t* ScreenOf(xcb_connection_t* conn, int screen) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; it.rem && i < screen; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

Result<std::vector<CaptureSource>> ListDisplays(xcb_connection_t* conn, int screen_number) {
  // This has to come before ScreenOf, since a connection that never opened has no setup data to
  // walk through.
  if (xcb_connection_has_error(conn)) return Error("the X connection is broken");
  xcb_screen_t* screen = ScreenOf(conn, screen_number);
  if (screen == nullptr) return Error("no such X screen");
  return Displays(conn, screen);
}

Result<std::vector<CaptureSource>> ListSources(xcb_connection_t* conn, int screen_number, int32_t own_pid,
                                               bool local_pids) {
  if (xcb_connection_has_error(conn)) return Error("the X connection is broken");
  xcb_screen_t* screen = ScreenOf(conn, screen_number);
  if (screen == nullptr) return Error("no such X screen");
  auto atoms = InternAtoms(conn);
  if (!atoms) return atoms.error();
  auto sources = Displays(conn, screen);
  if (!sources) return sources.error();
  auto windows = Stacking(conn, screen, *atoms);
  if (!windows) return windows.error();
  for (xcb_window_t w : *windows) {
    auto s = WindowSource(conn, w, *atoms, own_pid, local_pids);
    // Windows already collected are dropped with the error: the caller gets a full list or none.
    if (!s) return s.error();
    if (*s) sources->push_back(std::move(**s));
  }
  return sources;
}

}  // namespace orvy::platform
