// The application: GTK and WebKit set-up, the main loop, the bound service's transport
// and the quit path.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/log.h"
#include "common/startup_marks.h"
#include "common/text.h"
#include "platform/gpu.h"
#include "platform/gtk_internal.h"
#include "platform/origin.h"

namespace orvy::platform {

namespace gtk {

namespace {

// The toolkit's own messages: warnings and worse, through our logger.
GLogWriterOutput WriteLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return G_LOG_WRITER_HANDLED;
  std::string domain, message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary fields
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  LogLine("platform: " + (domain.empty() ? std::string() : domain + ": ") + message);
  return G_LOG_WRITER_HANDLED;
}

void SetIcon(const std::string& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    Logf("platform: the application icon is not a picture: %s", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  ServeSchemeRequest(static_cast<GtkDesktop*>(self), request);
}

}  // namespace

GtkDesktop::GtkDesktop(std::shared_ptr<InstanceImpl> instance, AppOptions options)
    : instance_(std::move(instance)), options_(std::move(options)), main_(MainQueue::Create()) {
  events_ = options_.events ? options_.events : std::make_shared<EventQueue>();
  bridge_ = std::make_unique<Bridge>(options_.service, &operations_);
  requests_ = std::make_unique<RequestRunner>(options_, &requests_pool_);
  sheets_ = NewSheetHost(this);
}

Status GtkDesktop::Init() {
  static std::once_flag log_once;
  std::call_once(log_once, [] { g_log_set_writer_func(WriteLog, nullptr, nullptr); });

  if (g_get_prgname() == nullptr) {
    std::string prg;
    for (char c : options_.name) prg.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    g_set_prgname(prg.empty() ? "orvy" : prg.c_str());
  }
  static std::once_flag name_once;
  std::call_once(name_once, [&] { g_set_application_name(options_.name.c_str()); });
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  MarkStartup("desktop: toolkit");
  SetIcon(options_.icon_png);
  // Overlay scrollbars fade in and out at the display's rate whenever a list's length
  // changes, for a second or more each time; drawn on the CPU, a list that grew every two
  // seconds in a call kept the page repainting 60 times a second (5 CPU-s/min). Classic
  // scrollbars are drawn once per change.
  software_gl_ = SoftwareGl("/dev/dri", getenv("LIBGL_ALWAYS_SOFTWARE"));
  if (software_gl_) {
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
  }
  caret_ = std::make_unique<GtkCaretRest>();

  if (options_.storage_dir.empty()) {
    context_ = webkit_web_context_new_ephemeral();
  } else {
    std::string data = options_.storage_dir + "/data", cache = options_.storage_dir + "/cache";
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
        nullptr));
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
    g_object_unref(manager);
  }
  // One page, one origin: a small cache is enough.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Not "local": WebKit reads no Blob of a page under a local scheme (a picked file could not
  // be read for upload), and the origin gate already refuses every other page.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  MarkStartup("desktop: web context");

  std::weak_ptr<MainQueue> weak_main = main_;
  events_->Attach([this, weak_main] {
    if (auto q = weak_main.lock()) {
      auto alive = alive_;
      q->Post([this, alive] {
        if (*alive) DrainEvents();
      });
    }
  });

  if (instance_) {
    instance_->SetHandlers(
        [this](std::vector<std::string> args) {
          if (options_.on_second_launch) options_.on_second_launch(std::move(args));
        },
        [this](std::string url) {
          if (options_.on_open_url) options_.on_open_url(std::move(url));
        },
        [this] {
          if (options_.on_reopen) options_.on_reopen();
        },
        [this](const char* why) { RequestQuit(why); });
  }
  return Ok();
}

GtkDesktop::~GtkDesktop() {
  alive_->store(false);
  if (instance_) instance_->ClearHandlers();
  events_->Detach();
  CancelRequests();
  main_->Stop();  // a worker waiting for the main thread gives up rather than hold up the joins below
  operations_.Stop();
  requests_pool_.Stop();
  sheets_.reset();
  // What the workers answered last is dropped here, with the pages' own requests, while the
  // views they came from still exist; nothing of the scripts' outlives the web context.
  main_->Flush();
  for (auto& w : windows_) w->Destroy();
  main_->Flush();
  windows_.clear();
  calls_.clear();
  caret_.reset();
  if (context_ != nullptr) g_object_unref(context_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  main_->Flush();
  main_->Retire();
}

Window* GtkDesktop::CreateWindow(const WindowOptions& options) {
  GtkWindowImpl* made = nullptr;
  RunOnMain([&] {
    windows_.push_back(std::make_unique<GtkWindowImpl>(this, options));
    made = windows_.back().get();
  });
  return made;
}

GtkWindow* GtkDesktop::main_window() const {
  for (const auto& w : windows_) {
    if (w->widget() != nullptr) return GTK_WINDOW(w->widget());
  }
  return nullptr;
}

gboolean GtkDesktop::OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer window) {
  auto* w = static_cast<GtkWindowImpl*>(window);
  GtkDesktop* d = w->desktop();
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "the call is not JSON text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  const uint64_t id = d->next_call_++;
  d->calls_.emplace(id, PendingCall{w, std::make_unique<PageAsk>(reply)});
  auto main = d->main_;
  auto alive = d->alive_;
  d->bridge_->Handle(std::move(message), [d, main, alive, id](std::string answer) {
    main->Post([d, alive, id, answer = std::move(answer)] {
      if (!*alive) return;
      auto it = d->calls_.find(id);
      if (it == d->calls_.end()) return;  // its page went meanwhile
      std::unique_ptr<PageAsk> ask = std::move(it->second.ask);
      d->calls_.erase(it);
      ask->Answer(answer);
    });
  });
  return TRUE;
}

bool GtkDesktop::RunOnMain(std::function<void()> fn) { return main_->RunAndWait(std::move(fn)); }

Status GtkDesktop::OpenExternal(const std::string& url) {
  if (OriginOf(url).scheme.empty()) return Error("cannot open " + Quote(url) + ": not an address");
  OpenOutside(url);
  return Ok();
}

void GtkDesktop::OpenOutside(const std::string& url) {
  if (options_.open_external) {
    options_.open_external(url);
    return;
  }
  main_->Post([url] {
    GError* error = nullptr;
    // GIO's default handler for the scheme; no shell is involved. The address stays out of
    // the log: a sign-in page carries its step's state.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      Logf("platform: cannot open a %s address: %s", OriginOf(url).scheme.c_str(), error->message);
      g_error_free(error);
    }
  });
}

void GtkDesktop::TrackRequest(const std::shared_ptr<Cancellation>& gone) {
  std::lock_guard lock(requests_mu_);
  std::erase_if(pending_, [](const auto& w) { return w.expired(); });
  pending_.push_back(gone);
}

void GtkDesktop::CancelRequests() {
  std::vector<std::weak_ptr<Cancellation>> pending;
  {
    std::lock_guard lock(requests_mu_);
    pending.swap(pending_);
  }
  for (auto& w : pending) {
    if (auto c = w.lock()) c->Cancel();
  }
}

Status GtkDesktop::Run() {
  if (!main_->OnMain()) return Error("the desktop must run on the thread that made it");
  if (ran_) return Error("the desktop has already run");
  ran_ = true;
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (!quit_.quitting()) g_main_loop_run(loop_);
  main_->Stop();
  events_->Detach();
  CancelRequests();
  quit_.Shutdown(options_.on_shutdown);
  return Ok();
}

void GtkDesktop::Quit() {
  auto alive = alive_;
  main_->Post([this, alive] {
    if (*alive) RequestQuit("asked by the program");
  });
}

void GtkDesktop::RequestQuit(const char* why) {
  if (!quit_.Begin(options_.on_quit)) return;
  Logf("platform: quitting (%s)", why);
  for (auto& w : windows_) w->Destroy();
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

}  // namespace gtk

Result<std::unique_ptr<Desktop>> CreateDesktop(std::shared_ptr<Instance> instance, AppOptions options) {
  auto impl = std::dynamic_pointer_cast<gtk::InstanceImpl>(instance);
  auto desktop = std::make_unique<gtk::GtkDesktop>(std::move(impl), std::move(options));
  ORVY_TRY(desktop->Init());
  return std::unique_ptr<Desktop>(std::move(desktop));
}

}  // namespace orvy::platform
