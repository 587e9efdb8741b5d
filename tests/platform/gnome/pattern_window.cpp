// The window the real-desktop test shares: GTK 3 on the desktop's Wayland display, without
// decoration (so the window is its picture alone), WIDTH × HEIGHT, showing the tests' moving
// pattern (moving_pattern.h) with the next frame number 30 times a second.
//   pattern_window TITLE WIDTH HEIGHT
// Prints "shown" once the window is on screen; ends on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/portal/moving_pattern.h"

namespace {

struct Window {
  int width = 0, height = 0;
  uint32_t frame = 0;
  cairo_surface_t* surface = nullptr;
  GtkWidget* area = nullptr;
};

gboolean Draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  cairo_surface_flush(w.surface);
  // Cairo's ARGB32 lies in memory as B G R A on this machine: the pattern's B G R X.
  orvy::testing::DrawPattern(cairo_image_surface_get_data(w.surface), w.width, w.height,
                             cairo_image_surface_get_stride(w.surface), w.frame, false);
  cairo_surface_mark_dirty(w.surface);
  cairo_set_source_surface(cr, w.surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return TRUE;
}

gboolean Tick(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  ++w.frame;
  gtk_widget_queue_draw(w.area);
  return G_SOURCE_CONTINUE;
}

gboolean Shown(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("shown\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pattern_window TITLE WIDTH HEIGHT\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  Window w;
  w.width = std::atoi(argv[2]);
  w.height = std::atoi(argv[3]);
  w.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w.width, w.height);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  w.area = gtk_drawing_area_new();
  gtk_widget_set_size_request(w.area, w.width, w.height);
  gtk_container_add(GTK_CONTAINER(window), w.area);
  g_signal_connect(w.area, "draw", G_CALLBACK(Draw), &w);
  g_signal_connect(window, "map-event", G_CALLBACK(Shown), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  g_timeout_add(33, Tick, &w);
  gtk_widget_show_all(window);
  gtk_main();
  cairo_surface_destroy(w.surface);
  return 0;
}
