// The page's caret rests as GTK's entries do (see caret_rest.h). WebKit reads the blink time
// from GtkSettings, so a rest is a blink time too long to reach, and input puts the
// desktop's back. Every input event of the process passes here first, whatever window (a
// sheet's too) it goes to.
#include "platform/gtk_internal.h"

namespace orvy::platform::gtk {

namespace {

// A day a blink: WebKit takes no blink time of zero as "no blinking" (it then repaints
// without pause), so the caret is left where it is for longer than anyone waits.
constexpr int kRestBlinkMs = 24 * 60 * 60 * 1000;

// What moves or places the caret, as GTK's entries count it: a key or a click. The pointer
// going by leaves the caret where it is, so it does not wake a resting one either: the page
// would repaint the hover with the caret as it rested.
bool IsInput(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

GtkCaretRest::GtkCaretRest() {
  settings_ = gtk_settings_get_default();
  if (settings_ == nullptr) return;
  gboolean blink = TRUE;
  int timeout = 0;
  g_object_get(settings_, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout, nullptr);
  // GTK's "never" is G_MAXINT seconds.
  std::optional<std::chrono::seconds> after;
  if (blink && timeout > 0 && timeout < G_MAXINT) after = std::chrono::seconds(timeout);
  rest_.emplace(after, CaretRest::Clock::now());
  if (!after) return;
  gdk_event_handler_set(&GtkCaretRest::OnEvent, this, nullptr);
  hooked_ = true;
  Arm();
}

GtkCaretRest::~GtkCaretRest() {
  if (!hooked_) return;
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  if (timer_ != 0) g_source_remove(timer_);
  if (rest_->resting()) Blink();
}

void GtkCaretRest::OnEvent(GdkEvent* event, gpointer self) {
  if (IsInput(event->type)) {
    auto* r = static_cast<GtkCaretRest*>(self);
    if (r->rest_->Input(CaretRest::Clock::now())) {
      r->Blink();
      r->Arm();
    }
  }
  gtk_main_do_event(event);
}

void GtkCaretRest::Arm() {
  if (timer_ != 0) return;
  std::optional<CaretRest::Clock::time_point> at = rest_->NextLook();
  if (!at) return;
  auto wait = std::chrono::ceil<std::chrono::seconds>(*at - CaretRest::Clock::now());
  // Seconds-grained: GLib wakes for all such timers of the process together.
  timer_ = g_timeout_add_seconds(static_cast<guint>(std::max<int64_t>(wait.count(), 1)), &GtkCaretRest::OnTimer, this);
}

gboolean GtkCaretRest::OnTimer(gpointer self) {
  auto* r = static_cast<GtkCaretRest*>(self);
  r->timer_ = 0;
  if (r->rest_->Look(CaretRest::Clock::now())) {
    r->Rest();
  } else {
    r->Arm();  // input came since: look again when its timeout ends
  }
  return G_SOURCE_REMOVE;
}

void GtkCaretRest::Rest() {
  g_object_get(settings_, "gtk-cursor-blink-time", &desktop_blink_ms_, nullptr);
  g_object_set(settings_, "gtk-cursor-blink-time", kRestBlinkMs, nullptr);
}

void GtkCaretRest::Blink() {
  // The desktop may have set a blink time of its own meanwhile: that one stays.
  int now = 0;
  g_object_get(settings_, "gtk-cursor-blink-time", &now, nullptr);
  if (now == kRestBlinkMs) g_object_set(settings_, "gtk-cursor-blink-time", desktop_blink_ms_, nullptr);
}

}  // namespace orvy::platform::gtk
