// The floor under the client's start-up on this machine: a bare GTK window with a web view
// of the same size whose page posts one script message as soon as its script runs. None of
// the program's own work happens here (no log, no App, no Core, no local routes), so the
// client's round minus this one is what the program itself adds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>
#include <utility>

#include "bare_webview.h"
#include "common/startup_marks.h"
#include "round_report.h"

namespace {

struct Bare {
  GMainLoop* loop = nullptr;
  GtkWidget* view = nullptr;
  std::function<void()> on_message;
  std::function<void(std::function<void()> quit)> on_drawn;
  gulong draw_handler = 0;
  guint fallback = 0;
};

void Quit(GMainLoop* loop) {
  g_idle_add(
      +[](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
}

// The first draw after the message, or the fallback's time: hands over the quit, once.
void Drawn(Bare* bare) {
  if (!bare->on_drawn) return;
  if (bare->draw_handler != 0) g_signal_handler_disconnect(bare->view, bare->draw_handler);
  if (bare->fallback != 0) g_source_remove(bare->fallback);
  bare->draw_handler = 0;
  bare->fallback = 0;
  GMainLoop* loop = bare->loop;
  std::exchange(bare->on_drawn, nullptr)([loop] { Quit(loop); });
}

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  if (!bare->on_message) return;
  std::exchange(bare->on_message, nullptr)();
  // The page posts its message while it is parsed, before it has drawn anything; the
  // client's round measures its page long after it has. So this one waits for a draw too.
  bare->draw_handler = g_signal_connect_after(
      bare->view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer b) -> gboolean {
        // Not from inside the draw: the handler is disconnected there.
        g_idle_add(
            +[](gpointer b) {
              Drawn(static_cast<Bare*>(b));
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
        Drawn(static_cast<Bare*>(b));
        return G_SOURCE_REMOVE;
      },
      bare);
}

void OnLoad(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  orvy::MarkStartup(event == WEBKIT_LOAD_STARTED     ? "page: load started"
                    : event == WEBKIT_LOAD_COMMITTED ? "page: committed"
                    : event == WEBKIT_LOAD_FINISHED  ? "page: loaded"
                                                     : "page: redirected");
}

}  // namespace

int RunBareWebView(std::function<void()> on_first_message, std::function<void(std::function<void()> quit)> on_drawn) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  orvy::MarkStartup("desktop: toolkit");
  Bare bare;
  bare.loop = g_main_loop_new(nullptr, FALSE);
  bare.on_message = std::move(on_first_message);
  bare.on_drawn = std::move(on_drawn);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(OnMessage), &bare);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  orvy::MarkStartup("desktop: web context");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  bare.view = GTK_WIDGET(view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view,
                            "<!doctype html><title>bench</title><p>bench</p>"
                            "<script>webkit.messageHandlers.bench.postMessage('up')</script>",
                            "about:blank");
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoad), nullptr);
  gtk_widget_show_all(window);
  orvy::MarkStartup("window");
  g_main_loop_run(bare.loop);

  if (bare.draw_handler != 0) g_signal_handler_disconnect(bare.view, bare.draw_handler);
  if (bare.fallback != 0) g_source_remove(bare.fallback);
  gtk_widget_destroy(window);
  g_object_unref(context);
  g_object_unref(content);
  g_main_loop_unref(bare.loop);
  return 0;
}

int RunBareRound(int64_t exec_ns) {
  static FirstCall first;
  return RunBareWebView([] { first.Take(); }, [exec_ns](std::function<void()> quit) {
    // As in the client's round: the page draws for a while before measuring.
    std::thread([exec_ns, quit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Report(exec_ns, first);
      quit();
    }).detach();
  });
}
