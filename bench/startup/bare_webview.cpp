// The floor under the client's start-up on this machine: a bare GTK window with a web view of
// the same size. With the same page it loads the client's page files under the client's
// scheme, with the client's page-side bridge script, and the same drawing rule, so the page
// does what it does in the client up to its first bridge call and its Boot; the native side
// of the bridge is a stub that answers each start-up call at once, as a fresh client does,
// and holds Boot's answer while the round measures, as the client's round does.
// None of the program's own work happens here (no log, no App, no Core, no route chain, no
// worker threads), so the client's round minus this one is what the program itself adds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "bare_webview.h"
#include "common/startup_marks.h"
#include "common/version.h"
#include "page_files.h"
#include "platform/gpu.h"
#include "round_report.h"

namespace orvy::platform::gtk {
extern const char kBridgeScript[];
}

namespace {

// The client's scheme and origin (platform/origin.h), written out: this program links none
// of the client's libraries.
constexpr char kScheme[] = "orvyapp";
constexpr char kOrigin[] = "orvyapp://localhost";

struct Bare {
  GMainLoop* loop = nullptr;
  GtkWidget* view = nullptr;
  std::function<void()> on_message;
  std::function<void(std::function<void()> quit)> on_settled;
  gulong draw_handler = 0;
  guint fallback = 0;
  // The page's standing request for events: held unanswered, as the client holds it while
  // it has none to give. And its Boot, held as the client's round holds it while it measures.
  WebKitScriptMessageReply* events = nullptr;
  WebKitScriptMessageReply* boot = nullptr;
};

void Quit(GMainLoop* loop) {
  g_idle_add(
      +[](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
}

// The page is up: hands over the quit, once.
void Settled(Bare* bare) {
  if (!bare->on_settled) return;
  if (bare->draw_handler != 0) g_signal_handler_disconnect(bare->view, bare->draw_handler);
  if (bare->fallback != 0) g_source_remove(bare->fallback);
  bare->draw_handler = 0;
  bare->fallback = 0;
  GMainLoop* loop = bare->loop;
  std::exchange(bare->on_settled, nullptr)([loop] { Quit(loop); });
}

void TakeFirst(Bare* bare) {
  if (bare->on_message) std::exchange(bare->on_message, nullptr)();
}

// ---- The one-line page

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  if (!bare->on_message) return;
  TakeFirst(bare);
  // The page posts its message while it is parsed, before it has drawn anything; the
  // client's round measures its page long after it has. So this one waits for a draw too.
  bare->draw_handler = g_signal_connect_after(
      bare->view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer b) -> gboolean {
        // Not from inside the draw: the handler is disconnected there.
        g_idle_add(
            +[](gpointer b) {
              Settled(static_cast<Bare*>(b));
              return G_SOURCE_REMOVE;
            },
            b);
        return FALSE;
      }),
      bare);
  bare->fallback = g_timeout_add(
      2000,
      +[](gpointer b) {
        static_cast<Bare*>(b)->fallback = 0;
        Settled(static_cast<Bare*>(b));
        return G_SOURCE_REMOVE;
      },
      bare);
}

// ---- The same page

// What a fresh client answers the calls its page makes before Boot; any other call gets null.
std::string StubAnswer(std::string_view op) {
  static const std::pair<std::string_view, std::string_view> kAnswers[] = {
      {"DiagnosticsAvailable", "false"},
      {"AutoUpdate", "true"},
      {"StartupUpdateCheck", R"({"status":"none"})"},
      {"UpdateState", R"({"state":""})"},
      {"AnalyticsConsent", R"({"available":false,"ask":false,"usage":false,"diagnostics":false})"},
  };
  if (op == "Version") return R"({"result":")" + std::string(orvy::kVersion) + R"("})";
  for (const auto& [name, answer] : kAnswers) {
    if (name == op) return R"({"result":)" + std::string(answer) + "}";
  }
  return R"({"result":null})";
}

// A call of the page's bridge: {"op":NAME,"args":[...]}, as its script writes it. The answer
// goes back as the client's does, as the reply's marked error message.
gboolean OnCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  TakeFirst(bare);
  std::string op;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    std::string_view call(text), head = R"({"op":")";
    if (call.substr(0, head.size()) == head) {
      call.remove_prefix(head.size());
      op = call.substr(0, call.find('"'));
    }
    g_free(text);
  }
  if (op == "Boot") {
    if (bare->boot == nullptr) bare->boot = webkit_script_message_reply_ref(reply);
    Settled(bare);
    return TRUE;
  }
  std::string answer = "orvy:" + StubAnswer(op);
  webkit_script_message_reply_return_error_message(reply, answer.c_str());
  return TRUE;
}

gboolean OnEventsAsked(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  if (bare->events != nullptr) webkit_script_message_reply_unref(bare->events);
  bare->events = webkit_script_message_reply_ref(reply);
  return TRUE;
}

// The page's files, answered at once from memory ("/" is index.html).
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path.back() == '/') path += "index.html";
  std::string_view file = BarePageFile(path);
  if (file.data() == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = path.ends_with(".html") ? "text/html; charset=utf-8"
                     : path.ends_with(".css") ? "text/css; charset=utf-8"
                     : path.ends_with(".js")  ? "text/javascript; charset=utf-8"
                                              : "application/octet-stream";
  GInputStream* stream = g_memory_input_stream_new_from_data(file.data(), static_cast<gssize>(file.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file.size()), type);
  g_object_unref(stream);
}

void SetUpSamePage(Bare* bare, WebKitWebContext* context, WebKitUserContentManager* content,
                   WebKitSettings* settings) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, OnSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orvy", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::orvy", G_CALLBACK(OnCall), bare);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orvyEvents", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::orvyEvents", G_CALLBACK(OnEventsAsked), bare);
  std::string allow = std::string(kOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(orvy::platform::gtk::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The client's drawing rule: without a graphics card, no compositing.
  if (orvy::platform::SoftwareGl("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

void OnLoad(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  orvy::MarkStartup(event == WEBKIT_LOAD_STARTED     ? "page: load started"
                    : event == WEBKIT_LOAD_COMMITTED ? "page: committed"
                    : event == WEBKIT_LOAD_FINISHED  ? "page: loaded"
                                                     : "page: redirected");
}

}  // namespace

int RunBareWebView(BarePage page, std::function<void()> on_first_message,
                   std::function<void(std::function<void()> quit)> on_settled) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  orvy::MarkStartup("desktop: toolkit");
  Bare bare;
  bare.loop = g_main_loop_new(nullptr, FALSE);
  bare.on_message = std::move(on_first_message);
  bare.on_settled = std::move(on_settled);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSettings* settings = webkit_settings_new();
  if (page == BarePage::same) {
    SetUpSamePage(&bare, context, content, settings);
  } else {
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(OnMessage), &bare);
  }
  orvy::MarkStartup("desktop: web context");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  bare.view = GTK_WIDGET(view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoad), nullptr);
  if (page == BarePage::same) {
    webkit_web_view_load_uri(view, (std::string(kOrigin) + "/").c_str());
  } else {
    webkit_web_view_load_html(view,
                              "<!doctype html><title>bench</title><p>bench</p>"
                              "<script>webkit.messageHandlers.bench.postMessage('up')</script>",
                              "about:blank");
  }
  gtk_widget_show_all(window);
  orvy::MarkStartup("window");
  g_main_loop_run(bare.loop);

  if (bare.draw_handler != 0) g_signal_handler_disconnect(bare.view, bare.draw_handler);
  if (bare.fallback != 0) g_source_remove(bare.fallback);
  for (WebKitScriptMessageReply* held : {bare.events, bare.boot}) {
    if (held != nullptr) webkit_script_message_reply_unref(held);
  }
  gtk_widget_destroy(window);
  g_object_unref(context);
  g_object_unref(content);
  g_main_loop_unref(bare.loop);
  return 0;
}

int RunBareRound(BarePage page, int64_t exec_ns) {
  static FirstCall first;
  return RunBareWebView(page, [] { first.Take(); }, [exec_ns](std::function<void()> quit) {
    // As in the client's round: the page draws for a while before measuring.
    std::thread([exec_ns, quit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Report(exec_ns, first);
      quit();
    }).detach();
  });
}
