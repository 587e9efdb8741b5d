// Single instance through GApplication on the session bus. Only GIO here: a second launch
// must get by without a display and without touching anything of the running program.
#include <glib-unix.h>

#include <csignal>

#include "common/log.h"
#include "common/startup_marks.h"
#include "common/text.h"
#include "platform/gtk_internal.h"

namespace orvy::platform {

namespace gtk {

namespace {

// Passes on the arguments without the program name: "app a b" becomes {"a", "b"}. They are copied
// into strings first, since the array is ours to free.
int OnCommandLine(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  static_cast<InstanceImpl*>(self)->CommandLine(std::move(args));
  return 0;  // the second process's exit status
}

void OnOpen(GApplication*, GFile** files, int count, const char*, gpointer self) {
  for (int i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    static_cast<InstanceImpl*>(self)->Open(uri);
    g_free(uri);
  }
}

void OnActivate(GApplication*, gpointer self) { static_cast<InstanceImpl*>(self)->Activate(); }

// The name is a string literal, so early_quit_ can keep the bare pointer after this struct is
// deleted.
struct SignalCatch {
  InstanceImpl* instance;
  const char* name;
};

// Continuing keeps the source installed for further signals, and its id in signal_sources valid
// for the destructor to remove.
gboolean OnSignal(gpointer data) {
  auto* c = static_cast<SignalCatch*>(data);
  c->instance->QuitSignal(c->name);
  return G_SOURCE_CONTINUE;
}

// GLib dispatches these from the main loop, not in the signal context, so the handlers may
// allocate and call ordinary code. Each source owns its SignalCatch and frees it when the source
// is removed.
void CatchSignals(InstanceImpl* instance) {
  static constexpr std::pair<int, const char*> kSignals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (auto [number, name] : kSignals) {
    auto* c = new SignalCatch{instance, name};
    instance->signal_sources.push_back(
        g_unix_signal_add_full(G_PRIORITY_HIGH, number, OnSignal, c, [](gpointer p) { delete static_cast<SignalCatch*>(p); }));
  }
}

}  // namespace

// The sources and the signal handlers hold a bare pointer to this object, so both are cut off
// here. The handlers are disconnected explicitly because others may still hold a reference to the
// application.
InstanceImpl::~InstanceImpl() {
  for (guint id : signal_sources) g_source_remove(id);
  if (app != nullptr) {
    g_signal_handlers_disconnect_by_data(app, this);
    g_object_unref(app);
  }
}

void InstanceImpl::SetHandlers(std::function<void(std::vector<std::string>)> command_line,
                               std::function<void(std::string)> open, std::function<void()> activate,
                               std::function<void(const char*)> quit) {
  on_command_line_ = std::move(command_line);
  on_open_ = std::move(open);
  on_activate_ = std::move(activate);
  on_quit_ = std::move(quit);
  // All four handlers are set before anything kept is replayed: command lines first, then opens,
  // one activation, and a quit last. Each exchange empties its store beforehand, so a call that
  // has to be kept again during the replay goes into a fresh vector and not the one being walked.
  for (auto& args : std::exchange(early_command_lines_, {})) CommandLine(std::move(args));
  for (auto& url : std::exchange(early_opens_, {})) Open(std::move(url));
  if (std::exchange(early_activate_, false)) Activate();
  if (const char* why = std::exchange(early_quit_, nullptr)) QuitSignal(why);
}

// From here on, arrivals are kept again as they were before SetHandlers, and nothing calls into
// the former owner.
void InstanceImpl::ClearHandlers() {
  on_command_line_ = nullptr;
  on_open_ = nullptr;
  on_activate_ = nullptr;
  on_quit_ = nullptr;
}

void InstanceImpl::CommandLine(std::vector<std::string> args) {
  if (on_command_line_) {
    on_command_line_(std::move(args));
  } else {
    early_command_lines_.push_back(std::move(args));
  }
}

void InstanceImpl::Open(std::string url) {
  if (on_open_) {
    on_open_(std::move(url));
  } else {
    early_opens_.push_back(std::move(url));
  }
}

void InstanceImpl::Activate() {
  if (on_activate_) {
    on_activate_();
  } else {
    // A flag, not a count: three early activations are replayed as one.
    early_activate_ = true;
  }
}

void InstanceImpl::QuitSignal(const char* why) {
  if (on_quit_) {
    // Only the first early signal is kept. SIGINT followed by SIGTERM replays as a single quit
    // with "SIGINT".
    on_quit_(why);
  } else if (early_quit_ == nullptr) {
    early_quit_ = why;
  }
}

namespace {

// A call to the bus daemon about our name; its one number, or 0 on failure (logged).
guint32 NameCall(GApplication* app, const char* method, GVariant* args) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  const char* id = g_application_get_application_id(app);
  // An application can register without a session bus and then has no connection.
  if (bus == nullptr || id == nullptr) return 0;
  GError* error = nullptr;
  // Blocks the caller for up to 5000 ms. The expected type "(u)" turns a reply of another shape
  // into an error, so the unpacking below can rely on it.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    Logf("platform: %s %s: %s", method, id, error->message);
    g_error_free(error);
    return 0;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result;
}

}  // namespace

// GApplication never gives up its name while it lives; the bus daemon takes it back from us.
// The exported object stays, so that taking the name again makes us whole.
void InstanceImpl::Release() {
  if (app == nullptr) return;
  NameCall(app, "ReleaseName", g_variant_new("(s)", g_application_get_application_id(app)));
}

void InstanceImpl::Reclaim() {
  if (app == nullptr) return;
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1, kAlreadyOwner = 4;
  // With kDoNotQueue the daemon answers at once instead of putting us in line behind another
  // owner. The two fours are unrelated: one is a request flag, the other a reply code. A failed
  // call gives 0 and so takes the logging branch as well.
  guint32 got = NameCall(app, "RequestName", g_variant_new("(su)", g_application_get_application_id(app), kDoNotQueue));
  if (got != kPrimaryOwner && got != kAlreadyOwner) {
    Logf("platform: another process took the instance; running without single instance");
  }
}

}  // namespace gtk

// Ends in one of three ways: this process is the primary and its instance holds the application;
// the launch was forwarded and the claim has an exit code but no instance; or there is no usable
// application and the instance runs with app null.
InstanceClaim ClaimInstance(const std::string& app_id, int argc, char** argv) {
  auto instance = std::make_shared<gtk::InstanceImpl>();
  InstanceClaim claim;
  if (!g_application_id_is_valid(app_id.c_str())) {
    Logf("platform: %s is not an application id; running without single instance", Quote(app_id).c_str());
  } else {
    GApplication* app = g_application_new(
        app_id.c_str(), static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN));
    g_signal_connect(app, "command-line", G_CALLBACK(gtk::OnCommandLine), instance.get());
    g_signal_connect(app, "open", G_CALLBACK(gtk::OnOpen), instance.get());
    g_signal_connect(app, "activate", G_CALLBACK(gtk::OnActivate), instance.get());
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      Logf("platform: running without single instance: %s", error->message);
      g_error_free(error);
      // The instance does not own the application yet, so its destructor would not do this
      // cleanup.
      g_signal_handlers_disconnect_by_data(app, instance.get());
      g_object_unref(app);
    } else if (g_application_get_is_remote(app)) {
      // The running instance takes our arguments; its handler's status is ours.
      claim.forwarded = true;
      // Sends the arguments to the primary and waits for the status its command-line handler
      // returns, which is 0 from OnCommandLine.
      claim.exit_code = g_application_run(app, argc, argv);
      g_signal_handlers_disconnect_by_data(app, instance.get());
      g_object_unref(app);
      // Returns before the signals are caught, so a forwarding launch keeps their default effect.
      return claim;
    } else {
      // Ownership passes to the instance, whose destructor disconnects the handlers and drops the
      // reference.
      instance->app = app;
    }
  }
  // Done with or without an application, so the quit signals still reach QuitSignal when single
  // instance is off.
  gtk::CatchSignals(instance.get());
  claim.instance = std::move(instance);
  MarkStartup("single instance");
  return claim;
}

}  // namespace orvy::platform
