// A window of exact size for the listing tests, owned by a process of its own:
//   x11_window_fixture WIDTH HEIGHT TITLE CLASS [latin1|retain]
// The title goes into _NET_WM_NAME as its bytes stand (or into WM_NAME as Latin-1 with
// "latin1"); an empty title sets neither. Maps the window and waits to be killed; with
// "retain" the window outlives the process (close-down mode RetainPermanent).
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const auto width = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto height = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::string title = argv[3];
  const std::string wm_class = std::string("fixture") + '\0' + argv[4] + '\0';
  const bool latin1 = argc > 5 && std::string(argv[5]) == "latin1";
  const bool retain = argc > 5 && std::string(argv[5]) == "retain";

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  if (retain) xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  uint32_t values[] = {screen->white_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  if (!title.empty()) {
    if (latin1) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                          title.data());
    } else {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"), 8,
                          title.size(), title.data());
    }
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.size(),
                      wm_class.data());
  // Its size as asked, whatever the window manager would like.
  uint32_t hints[18] = {};
  hints[0] = (1u << 4) | (1u << 5);  // PMinSize | PMaxSize
  hints[5] = hints[7] = width;
  hints[6] = hints[8] = height;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  xcb_map_window(c, w);
  xcb_flush(c);
  for (;;) pause();
}
