// The floor under the client's start-up on this machine: a bare GTK window with a web view
// of the same size whose page posts one script message as soon as its script runs. None of
// the program's own work happens here (no log, no App, no Core, no local routes), so the
// client's round minus this one is what the program itself adds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "bare_webview.h"

namespace {

struct Bare {
  GMainLoop* loop = nullptr;
  std::function<void(std::function<void()> quit)> on_message;
};

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  if (!bare->on_message) return;
  GMainLoop* loop = bare->loop;
  std::exchange(bare->on_message, nullptr)([loop] {
    g_idle_add(
        +[](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
}

}  // namespace

int RunBareWebView(std::function<void(std::function<void()> quit)> on_first_message) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  Bare bare;
  bare.loop = g_main_loop_new(nullptr, FALSE);
  bare.on_message = std::move(on_first_message);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(OnMessage), &bare);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view,
                            "<!doctype html><title>bench</title><p>bench</p>"
                            "<script>webkit.messageHandlers.bench.postMessage('up')</script>",
                            "about:blank");
  gtk_widget_show_all(window);
  g_main_loop_run(bare.loop);

  gtk_widget_destroy(window);
  g_object_unref(context);
  g_object_unref(content);
  g_main_loop_unref(bare.loop);
  return 0;
}
