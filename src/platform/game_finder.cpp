// The X11 game finder: the managed windows of regular applications, their processes, the
// path rules of game_paths.h and the desktop entries' categories. Only processes owning
// such a window are looked at, never all of /proc.
#include "platform/game_finder.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <xcb/xcb.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "platform/capture/window_process.h"
#include "platform/capture/x_reply.h"
#include "platform/game_icon.h"
#include "platform/game_paths.h"

namespace orvy::platform {

namespace {

// At most this many 32-bit items of one property: an icon of 1024 × 1024 and then some.
constexpr uint32_t kMaxItems = 4 * 1024 * 1024;

std::string ReadCmdline(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the desktop entries say of a program: the first entry whose program resolves to the
// path or whose StartupWMClass is the window's class.
struct Entry {
  std::string name;
  std::string icon;  // a serialised GIcon, or ""
  bool game = false;
};

std::string Resolved(const char* program) {
  if (program == nullptr || *program == '\0') return "";
  gchar* found = g_find_program_in_path(program);
  if (found == nullptr) return "";
  char* real = realpath(found, nullptr);
  g_free(found);
  if (real == nullptr) return "";
  std::string out = real;
  free(real);
  return out;
}

std::optional<Entry> EntryOf(const std::string& path, const std::string& wm_class) {
  std::optional<Entry> out;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l != nullptr && !out; l = l->next) {
    if (!G_IS_DESKTOP_APP_INFO(l->data)) continue;
    auto* info = G_DESKTOP_APP_INFO(l->data);
    const char* wm = g_desktop_app_info_get_startup_wm_class(info);
    bool match = (!wm_class.empty() && wm != nullptr && wm_class == wm) ||
                 Resolved(g_app_info_get_executable(G_APP_INFO(info))) == path;
    if (!match) continue;
    Entry e;
    if (const char* name = g_app_info_get_name(G_APP_INFO(info))) e.name = name;
    if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info))) {
      if (gchar* text = g_icon_to_string(icon)) {
        e.icon = text;
        g_free(text);
      }
    }
    const char* categories = g_desktop_app_info_get_categories(info);
    e.game = categories != nullptr && GameCategory(categories);
    out = std::move(e);
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

class X11GameFinder final : public GameFinder {
 public:
  explicit X11GameFinder(RunOnMainFn run_on_main) : run_on_main_(std::move(run_on_main)) {}
  ~X11GameFinder() override {
    if (conn_) xcb_disconnect(conn_);
  }

  std::string RunningGame(const std::string& previous) override {
    if (!Connect()) return "";
    seen_.clear();
    std::vector<xcb_window_t> candidates;
    std::vector<uint32_t> active = Cardinals(root_, atoms_.active, XCB_ATOM_WINDOW);
    std::vector<uint32_t> clients = Cardinals(root_, atoms_.client_list, XCB_ATOM_WINDOW);
    const xcb_window_t front = active.empty() ? XCB_NONE : active[0];
    if (front != XCB_NONE) candidates.push_back(front);
    candidates.insert(candidates.end(), clients.begin(), clients.end());

    std::string first;
    for (xcb_window_t w : candidates) {
      // Managed windows only: the active window counts when the window manager lists it.
      if (std::find(clients.begin(), clients.end(), w) == clients.end() || !Regular(w)) continue;
      std::optional<Seen> seen = GameOf(w);
      if (!seen) continue;
      std::string path = seen->path;
      seen_.emplace(path, std::move(*seen));
      if (w == front || path == previous) return path;
      if (first.empty()) first = path;
    }
    return first;
  }

  GameLook DescribeGame(const std::string& path, int size) override {
    GameLook look;
    Seen seen;
    if (auto it = seen_.find(path); it != seen_.end()) seen = it->second;
    std::optional<Entry> entry = EntryOf(path, seen.wm_class);
    if (entry && !entry->name.empty()) {
      look.name = entry->name;
    } else if (std::string folder = SteamFolder(path); !folder.empty()) {
      look.name = folder;
    } else if (!seen.wm_class.empty()) {
      look.name = seen.wm_class;
    } else {
      look.name = BareName(path);
    }
    if (entry && !entry->icon.empty() && run_on_main_) {
      std::string icon = entry->icon, png;
      // The icon theme belongs to the toolkit: rare (a path change), so the wait is short.
      if (run_on_main_([&] { png = ThemeIconPng(icon, size); })) look.png = std::move(png);
    }
    if (look.png.empty() && seen.window != XCB_NONE && Connect()) {
      std::vector<uint32_t> items = Cardinals(seen.window, atoms_.icon, XCB_ATOM_CARDINAL);
      look.png = IconPng(PickIcon(items, size), size);
    }
    return look;
  }

 private:
  struct Seen {
    std::string path;
    std::string wm_class;
    xcb_window_t window = XCB_NONE;
  };

  bool Connect() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    if (conn_) xcb_disconnect(conn_);
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return false;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    atoms_.active = Atom("_NET_ACTIVE_WINDOW");
    atoms_.client_list = Atom("_NET_CLIENT_LIST");
    atoms_.type = Atom("_NET_WM_WINDOW_TYPE");
    atoms_.normal = Atom("_NET_WM_WINDOW_TYPE_NORMAL");
    atoms_.state = Atom("_NET_WM_STATE");
    atoms_.skip_taskbar = Atom("_NET_WM_STATE_SKIP_TASKBAR");
    atoms_.icon = Atom("_NET_WM_ICON");
    return true;
  }

  xcb_atom_t Atom(const char* name) {
    auto r = Await<xcb_intern_atom_reply_t>(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name));
    return r ? (*r)->atom : XCB_NONE;
  }

  // A property's bytes; empty when it is absent, of another type or unreadable.
  std::string Property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format) {
    if (prop == XCB_NONE) return "";
    auto r = Await<xcb_get_property_reply_t>(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, kMaxItems));
    if (!r || (*r)->type != type || (*r)->format != format) return "";
    int len = xcb_get_property_value_length(r->get());
    if (len <= 0) return "";
    return std::string(static_cast<const char*>(xcb_get_property_value(r->get())), static_cast<size_t>(len));
  }

  std::vector<uint32_t> Cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::string bytes = Property(w, prop, type, 32);
    std::vector<uint32_t> out(bytes.size() / 4);
    if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

  // A regular application's window: of type normal (or none), shown in the task bar.
  bool Regular(xcb_window_t w) {
    std::vector<uint32_t> types = Cardinals(w, atoms_.type, XCB_ATOM_ATOM);
    if (!types.empty() && types[0] != atoms_.normal) return false;
    std::vector<uint32_t> state = Cardinals(w, atoms_.state, XCB_ATOM_ATOM);
    return std::find(state.begin(), state.end(), atoms_.skip_taskbar) == state.end();
  }

  std::optional<Seen> GameOf(xcb_window_t w) {
    Result<int32_t> pid = WindowProcess(conn_, w);
    if (!pid || *pid <= 0) return std::nullopt;
    std::string exe = ProcessPath(*pid);
    if (exe.empty()) return std::nullopt;
    Seen seen;
    seen.path = GamePathOf(exe, ReadCmdline(*pid));
    if (seen.path.empty()) return std::nullopt;
    seen.window = w;
    // WM_CLASS is "instance\0class\0"; the class names the application.
    std::string wm_class = Property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8);
    size_t cut = wm_class.find('\0');
    if (cut != std::string::npos) {
      std::string rest = wm_class.substr(cut + 1);
      seen.wm_class = rest.substr(0, rest.find('\0'));
    }
    if (InSteamLibrary(seen.path)) return seen;
    std::optional<Entry> entry = EntryOf(seen.path, seen.wm_class);
    if (entry && entry->game) return seen;
    return std::nullopt;
  }

  RunOnMainFn run_on_main_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  struct {
    xcb_atom_t active, client_list, type, normal, state, skip_taskbar, icon;
  } atoms_{};
  // The games of the last look, by path: their window and class, for describing them.
  std::map<std::string, Seen> seen_;
};

}  // namespace

std::unique_ptr<GameFinder> NewX11GameFinder(RunOnMainFn run_on_main) {
  return std::make_unique<X11GameFinder>(std::move(run_on_main));
}

}  // namespace orvy::platform
