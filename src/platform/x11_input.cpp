#include "platform/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace orvy::platform {

namespace {

// evdev code -> the key's code.
const std::map<int, int>& EvdevCodes() {
  static const std::map<int, int> codes = {
      {KEY_A, 0},           {KEY_S, 1},          {KEY_D, 2},          {KEY_F, 3},          {KEY_H, 4},
      {KEY_G, 5},           {KEY_Z, 6},          {KEY_X, 7},          {KEY_C, 8},          {KEY_V, 9},
      {KEY_102ND, 10},      {KEY_B, 11},         {KEY_Q, 12},         {KEY_W, 13},         {KEY_E, 14},
      {KEY_R, 15},          {KEY_Y, 16},         {KEY_T, 17},         {KEY_1, 18},         {KEY_2, 19},
      {KEY_3, 20},          {KEY_4, 21},         {KEY_6, 22},         {KEY_5, 23},         {KEY_EQUAL, 24},
      {KEY_9, 25},          {KEY_7, 26},         {KEY_MINUS, 27},     {KEY_8, 28},         {KEY_0, 29},
      {KEY_RIGHTBRACE, 30}, {KEY_O, 31},         {KEY_U, 32},         {KEY_LEFTBRACE, 33}, {KEY_I, 34},
      {KEY_P, 35},          {KEY_ENTER, 36},     {KEY_L, 37},         {KEY_J, 38},         {KEY_APOSTROPHE, 39},
      {KEY_K, 40},          {KEY_SEMICOLON, 41}, {KEY_BACKSLASH, 42}, {KEY_COMMA, 43},     {KEY_SLASH, 44},
      {KEY_N, 45},          {KEY_M, 46},         {KEY_DOT, 47},       {KEY_TAB, 48},       {KEY_SPACE, 49},
      {KEY_GRAVE, 50},      {KEY_BACKSPACE, 51}, {KEY_ESC, 53},       {KEY_RIGHTMETA, 54}, {KEY_LEFTMETA, 55},
      {KEY_LEFTSHIFT, 56},  {KEY_LEFTALT, 58},   {KEY_LEFTCTRL, 59},  {KEY_RIGHTSHIFT, 60}, {KEY_RIGHTALT, 61},
      {KEY_RIGHTCTRL, 62},  {KEY_F17, 64},       {KEY_KPDOT, 65},     {KEY_KPASTERISK, 67}, {KEY_KPPLUS, 69},
      {KEY_KPSLASH, 75},    {KEY_KPENTER, 76},   {KEY_KPMINUS, 78},   {KEY_F18, 79},       {KEY_F19, 80},
      {KEY_KPEQUAL, 81},    {KEY_KP0, 82},       {KEY_KP1, 83},       {KEY_KP2, 84},       {KEY_KP3, 85},
      {KEY_KP4, 86},        {KEY_KP5, 87},       {KEY_KP6, 88},       {KEY_KP7, 89},       {KEY_F20, 90},
      {KEY_KP8, 91},        {KEY_KP9, 92},       {KEY_F5, 96},        {KEY_F6, 97},        {KEY_F7, 98},
      {KEY_F3, 99},         {KEY_F8, 100},       {KEY_F9, 101},       {KEY_F11, 103},      {KEY_F13, 105},
      {KEY_F16, 106},       {KEY_F14, 107},      {KEY_F10, 109},      {KEY_F12, 111},      {KEY_F15, 113},
      {KEY_HOME, 115},      {KEY_PAGEUP, 116},   {KEY_DELETE, 117},   {KEY_F4, 118},       {KEY_END, 119},
      {KEY_F2, 120},        {KEY_PAGEDOWN, 121}, {KEY_F1, 122},       {KEY_LEFT, 123},     {KEY_RIGHT, 124},
      {KEY_DOWN, 125},      {KEY_UP, 126},
  };
  return codes;
}

constexpr int kEvdevOffset = 8;

bool Wayland() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

// Lock: mu_ guards the running state (dpy_, thread_, the stop pipe); only start and stop
// take it. The thread alone reads the display and down_ while it runs.
class X11InputTap final : public media::InputTap {
 public:
  ~X11InputTap() override { stop(); }

  int start(EventFn event) override {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return kRunning;
    if (Wayland()) return kFailed;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return kFailed;
    int opcode = 0, first_event = 0, first_error = 0;
    int major = 2, minor = 1;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &first_event, &first_error) ||
        XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
      XCloseDisplay(dpy);
      return kFailed;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    XSync(dpy, False);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      XCloseDisplay(dpy);
      return kFailed;
    }
    try {
      thread_ = std::thread([this, dpy, opcode, wake = fds[0], event = std::move(event)] { run(dpy, opcode, wake, event); });
    } catch (const std::system_error&) {
      close(fds[0]);
      close(fds[1]);
      XCloseDisplay(dpy);
      return kFailed;
    }
    dpy_ = dpy;
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    return kRunning;
  }

  void stop() override {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    char b = 1;
    while (write(wake_write_, &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(wake_read_);
    close(wake_write_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

 private:
  void run(Display* dpy, int opcode, int wake, const EventFn& event) {
    // Raw events repeat while a key is held, and a release may come twice: each key is
    // reported once down and once up.
    std::set<int> down;
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake, POLLIN, 0}};
    while (true) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(dpy, &ev.xcookie)) continue;
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        int code = -1;
        bool pressed = false;
        switch (ev.xcookie.evtype) {
          case XI_RawKeyPress:
          case XI_RawKeyRelease:
            code = X11KeyCode(raw->detail);
            pressed = ev.xcookie.evtype == XI_RawKeyPress;
            break;
          case XI_RawButtonPress:
          case XI_RawButtonRelease:
            code = X11ButtonCode(raw->detail);
            pressed = ev.xcookie.evtype == XI_RawButtonPress;
            break;
        }
        XFreeEventData(dpy, &ev.xcookie);
        if (code < 0) continue;
        if (pressed ? !down.insert(code).second : down.erase(code) == 0) continue;
        event(code, pressed);
      }
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // A connection that broke: nothing more will come.
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    }
  }

  std::mutex mu_;
  std::thread thread_;
  Display* dpy_ = nullptr;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace

int X11KeyCode(int keycode) {
  auto it = EvdevCodes().find(keycode - kEvdevOffset);
  return it == EvdevCodes().end() ? -1 : it->second;
}

int X11ButtonCode(int button) {
  switch (button) {
    case 2:
      return 1002;
    case 8:
      return 1003;
    case 9:
      return 1004;
    default:
      return -1;
  }
}

std::shared_ptr<media::InputTap> NewX11InputTap() { return std::make_shared<X11InputTap>(); }

}  // namespace orvy::platform
