// libnotify on a GLib loop of its own. Showing a notification is a synchronous round trip
// to the notification server, which may be slow to answer; on the GTK thread it would
// freeze the window. Every libnotify call runs on the loop's thread with the loop's context
// as the thread default, so the bus proxy libnotify makes there delivers the action and
// closed signals to this loop too.
#include <libnotify/notify.h>

#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "platform/notifier.h"

namespace orvy::platform {

namespace {

constexpr const char* kDesktopEntry = "se.quillmoor.orvy";
// Notifications held for their click; past that the oldest is let go and its click lost.
constexpr size_t kHeld = 100;
// The longest the server's capabilities are waited for before a notification.
constexpr int kAskCapsMs = 2000;

std::string Utf8OrEmpty(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? text : std::string();
}

class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(Callbacks callbacks) : cb_(std::move(callbacks)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      // Whatever is still held goes on the loop's thread, where it was made.
      for (NotifyNotification* n : held_) g_object_unref(n);
      held_.clear();
      if (inited_) notify_uninit();
      g_main_context_pop_thread_default(ctx_);
    });
  }

  ~DesktopNotifier() override {
    OnLoop([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  int Start() override {
    std::promise<int> answer;
    OnLoop([this, &answer] {
      GError* err = nullptr;
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (bus == nullptr) {
        g_clear_error(&err);
        answer.set_value(0);
        return;
      }
      g_object_unref(bus);
      inited_ = notify_init("Orvy");
      answer.set_value(inited_ ? 1 : 0);
    });
    return answer.get_future().get();
  }

  void Post(const std::string& title, const std::string& body, const std::string& channel,
            const std::string& thread) override {
    OnLoop([this, title = Utf8OrEmpty(title), body = Utf8OrEmpty(body), channel, thread] {
      Show(title, body, channel, thread);
    });
  }

 private:
  struct Click {
    DesktopNotifier* self;
    std::string channel, thread;
  };

  using Task = std::function<void()>;

  // Runs fn on the loop's thread, after what was asked before.
  void OnLoop(Task fn) {
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Task(std::move(fn)), [](gpointer data) { delete static_cast<Task*>(data); });
  }

  // On the loop's thread. The server's capabilities, asked before every notification: a
  // server that has not answered yet (none runs, or one is starting) or that was replaced
  // since may read markup, so until one answers the body is escaped and the click offered.
  // A server that does not know actions ignores them.
  struct Caps {
    bool markup = true;
    bool actions = true;
  };
  Caps ReadCaps() {
    Caps caps;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return caps;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kAskCapsMs, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return caps;
    caps.markup = caps.actions = false;
    GVariantIter* iter = nullptr;
    const char* cap = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &cap)) {
      caps.markup = caps.markup || std::strcmp(cap, "body-markup") == 0;
      caps.actions = caps.actions || std::strcmp(cap, "actions") == 0;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return caps;
  }

  void Show(const std::string& title, const std::string& body, const std::string& channel, const std::string& thread) {
    const Caps caps = ReadCaps();
    std::string shown = body;
    if (caps.markup) {
      // The page's text reaches a server that may read markup: shown as written, never as
      // tags or links of its own.
      gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
      shown = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kDesktopEntry));
    if (caps.actions) {
      notify_notification_add_action(
          n, "default", "Open",
          [](NotifyNotification*, char*, gpointer data) {
            auto* click = static_cast<Click*>(data);
            if (click->self->cb_.clicked) click->self->cb_.clicked(click->channel, click->thread);
          },
          new Click{this, channel, thread}, [](gpointer data) { delete static_cast<Click*>(data); });
    }
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer data) {
                       static_cast<DesktopNotifier*>(data)->LetGo(closed);
                     }),
                     this);
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      std::string text = err != nullptr ? err->message : "the notification could not be shown";
      g_clear_error(&err);
      g_object_unref(n);
      if (cb_.failed) cb_.failed(text);
      return;
    }
    held_.push_back(n);
    if (held_.size() > kHeld) LetGo(held_.front());
  }

  void LetGo(NotifyNotification* n) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (*it != n) continue;
      held_.erase(it);
      g_signal_handlers_disconnect_by_data(n, this);
      g_object_unref(n);
      return;
    }
  }

  const Callbacks cb_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Only the loop's thread touches these.
  bool inited_ = false;
  std::deque<NotifyNotification*> held_;
};

}  // namespace

std::unique_ptr<Notifier> NewDesktopNotifier(Notifier::Callbacks callbacks) {
  return std::make_unique<DesktopNotifier>(std::move(callbacks));
}

}  // namespace orvy::platform
