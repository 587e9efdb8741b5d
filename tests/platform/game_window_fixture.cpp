// A game's window for the game finder's tests, owned by a process of its own (copied where
// a test wants its program to live):
//   FIXTURE_CLASS  its WM_CLASS class ("FakeGame" when unset), also its title
//   FIXTURE_SKIP   "1": asks to be left out of the task bar
//   FIXTURE_ICON   "short": an icon whose sizes claim more pixels than it has
// The icon is 48 × 48, red on the left half, blue on the right. The arguments are not read:
// a test gives whatever a runtime would. Maps the window and waits to be killed.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  free(r);
  return a;
}

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

int main() {
  const std::string cls = Env("FIXTURE_CLASS", "FakeGame");
  const bool skip = Env("FIXTURE_SKIP", "") == "1";
  const bool short_icon = Env("FIXTURE_ICON", "") == "short";

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  uint32_t values[] = {screen->white_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 320, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"), 8, cls.size(),
                      cls.data());
  const std::string wm_class = "fixture" + std::string(1, '\0') + cls + std::string(1, '\0');
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.size(),
                      wm_class.data());
  // For xdotool's search by process; the finder asks the server instead.
  const uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  if (skip) {
    xcb_atom_t state = Atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
  }
  std::vector<uint32_t> icon = {48, 48};
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) icon.push_back(x < 24 ? 0xffff0000u : 0xff0000ffu);
  }
  // The sizes stay, a third of the pixels go.
  if (short_icon) icon.resize(2 + 48 * 16);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32, icon.size(),
                      icon.data());
  xcb_map_window(c, w);
  xcb_flush(c);
  for (;;) pause();
}
