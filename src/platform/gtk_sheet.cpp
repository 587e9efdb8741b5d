// App windows: an app's web page in a small modal window over ours. The page is a third
// party's, so it shares nothing with ours: a web context of its own with its own storage, no
// script message handler (no bridge), no page scheme, and links of our URL scheme are
// swallowed rather than handled (an app's "orvy:" link must not reach the deep links, which
// install updates). Everything here runs on the main thread.
#include <map>

#include "common/log.h"
#include "platform/gtk_internal.h"

namespace orvy::platform::gtk {

namespace {

constexpr int kSheetWidth = 480, kSheetHeight = 640;

enum class SheetVerdict { load, swallow, refuse };

SheetVerdict Judge(const char* uri) {
  gchar* scheme = uri != nullptr ? g_uri_parse_scheme(uri) : nullptr;
  std::string s = scheme != nullptr ? scheme : "";
  g_free(scheme);
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  if (s == "orvy") return SheetVerdict::swallow;
  if (s == "http" || s == "https") return SheetVerdict::load;
  // A frame's empty document; nothing leaves the sheet.
  if (s == "about" && (std::string_view(uri) == "about:blank" || std::string_view(uri) == "about:srcdoc")) {
    return SheetVerdict::load;
  }
  return SheetVerdict::refuse;
}

class GtkSheetHost;

// One sheet: owned by its window, freed when the window is destroyed.
struct Sheet {
  GtkSheetHost* host;
  std::string key;
  uint64_t serial;  // tells a sheet from a later one under the same key
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class GtkSheetHost final : public SheetHost {
 public:
  explicit GtkSheetHost(GtkDesktop* desktop) : desktop_(desktop) {}

  ~GtkSheetHost() override {
    // The windows go first: each forgets itself here.
    std::map<std::string, Sheet*> sheets = sheets_;
    for (auto& [key, sheet] : sheets) gtk_widget_destroy(sheet->window);
    if (context_ != nullptr) g_object_unref(context_);
  }

  void Open(const std::string& key, const std::string& url) override {
    OnMain([this, key, url] { OpenNow(key, url); });
  }

  void Close(const std::string& key) override {
    OnMain([this, key] {
      auto it = sheets_.find(key);
      if (it != sheets_.end()) gtk_widget_destroy(it->second->window);
    });
  }

 private:
  void OnMain(std::function<void()> fn) {
    auto alive = desktop_->alive();
    desktop_->main()->Post([alive, fn = std::move(fn)] {
      if (*alive) fn();
    });
  }

  WebKitWebContext* Context() {
    if (context_ != nullptr) return context_;
    const AppOptions& o = desktop_->options();
    WebKitWebsiteDataManager* manager = nullptr;
    if (o.sheet_storage_dir.empty()) {
      manager = webkit_website_data_manager_new_ephemeral();
    } else {
      std::string data = o.sheet_storage_dir + "/data", cache = o.sheet_storage_dir + "/cache";
      manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                         data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    }
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_signal_connect(context_, "download-started", G_CALLBACK(OnDownload), nullptr);
    if (!o.sheet_test_certificate.empty()) {
      GError* error = nullptr;
      GTlsCertificate* cert = g_tls_certificate_new_from_pem(o.sheet_test_certificate.c_str(), -1, &error);
      if (cert != nullptr) {
        webkit_web_context_allow_tls_certificate_for_host(context_, cert, "127.0.0.1");
        g_object_unref(cert);
      } else {
        Logf("platform: the app windows' test certificate is not read: %s", error->message);
        g_error_free(error);
      }
    }
    return context_;
  }

  void OpenNow(const std::string& key, const std::string& url) {
    if (Judge(url.c_str()) != SheetVerdict::load) return;
    GtkWindow* anchor = desktop_->SheetAnchor();
    if (anchor == nullptr) return;  // no window of ours to hold it
    if (auto old = sheets_.find(key); old != sheets_.end()) gtk_widget_destroy(old->second->window);

    auto* sheet = new Sheet{this, key, ++serial_};
    sheet->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(sheet->window);
    gtk_window_set_transient_for(w, anchor);
    gtk_window_set_modal(w, TRUE);
    gtk_window_set_destroy_with_parent(w, TRUE);
    gtk_window_set_default_size(w, kSheetWidth, kSheetHeight);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A view of its own content manager: no handler, no script of ours.
    sheet->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", Context(), "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(sheet->window), GTK_WIDGET(sheet->view));

    g_signal_connect(sheet->window, "destroy", G_CALLBACK(OnDestroy), sheet);
    g_signal_connect(sheet->window, "key-press-event", G_CALLBACK(OnKey), sheet);
    g_signal_connect(sheet->view, "decide-policy", G_CALLBACK(OnPolicy), sheet);
    g_signal_connect(sheet->view, "create", G_CALLBACK(OnCreate), sheet);
    g_signal_connect(sheet->view, "permission-request", G_CALLBACK(OnPermission), sheet);
    g_signal_connect(sheet->view, "notify::title", G_CALLBACK(OnTitle), sheet);
    g_signal_connect(sheet->view, "close", G_CALLBACK(OnClose), sheet);
    sheets_[key] = sheet;
    webkit_web_view_load_uri(sheet->view, url.c_str());
    gtk_widget_show_all(sheet->window);
  }

  // Later on the loop: the view may be inside its own signal.
  static void CloseSoon(Sheet* sheet) {
    GtkSheetHost* host = sheet->host;
    std::string key = sheet->key;
    uint64_t serial = sheet->serial;
    host->OnMain([host, key, serial] {
      auto it = host->sheets_.find(key);
      if (it != host->sheets_.end() && it->second->serial == serial) gtk_widget_destroy(it->second->window);
    });
  }

  // What a navigation may do; true when the view may go on with it.
  static bool Follow(Sheet* sheet, const char* uri, bool new_window) {
    switch (Judge(uri)) {
      case SheetVerdict::swallow:
        CloseSoon(sheet);
        return false;
      case SheetVerdict::refuse:
        return false;
      case SheetVerdict::load:
        if (new_window) webkit_web_view_load_uri(sheet->view, uri);  // in the same view
        return !new_window;
    }
    return false;
  }

  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) {
    auto* sheet = static_cast<Sheet*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show would be a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (Follow(sheet, uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    Follow(static_cast<Sheet*>(data), webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), true);
    return nullptr;
  }

  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void OnDownload(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  static void OnTitle(GObject*, GParamSpec*, gpointer data) {
    auto* sheet = static_cast<Sheet*>(data);
    const gchar* title = webkit_web_view_get_title(sheet->view);
    gtk_window_set_title(GTK_WINDOW(sheet->window), title != nullptr ? title : "");
  }

  static void OnClose(WebKitWebView*, gpointer data) { CloseSoon(static_cast<Sheet*>(data)); }

  static gboolean OnKey(GtkWidget* window, GdkEventKey* event, gpointer) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    gtk_widget_destroy(window);
    return TRUE;
  }

  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* sheet = static_cast<Sheet*>(data);
    g_signal_handlers_disconnect_by_data(sheet->view, sheet);
    g_signal_handlers_disconnect_by_data(sheet->window, sheet);
    auto& sheets = sheet->host->sheets_;
    if (auto it = sheets.find(sheet->key); it != sheets.end() && it->second == sheet) sheets.erase(it);
    delete sheet;
  }

  GtkDesktop* desktop_;
  WebKitWebContext* context_ = nullptr;     // made on the first sheet, kept for the run
  std::map<std::string, Sheet*> sheets_;  // by key; the sheets open now
  uint64_t serial_ = 0;
};

}  // namespace

std::unique_ptr<SheetHost> NewSheetHost(GtkDesktop* desktop) { return std::make_unique<GtkSheetHost>(desktop); }

GtkWindow* GtkDesktop::SheetAnchor() const {
  // Our focused window, else the main one (the first made), else the first visible one.
  for (const auto& w : windows_) {
    if (w->widget() != nullptr && gtk_window_is_active(GTK_WINDOW(w->widget()))) return GTK_WINDOW(w->widget());
  }
  return main_window();
}

}  // namespace orvy::platform::gtk
