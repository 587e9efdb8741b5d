/*
 * Turns icon data from two sources into square PNG bytes. Raw window property items go through
 * PickIcon, which copies out one entry, then IconPng, which repacks its pixels for gdk-pixbuf; a
 * serialised theme icon needs only ThemeIconPng. Both paths end in Encode. Failures come back as
 * an empty icon or string, so PickIcon's result can go straight to IconPng.
 */
#include "platform/game_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <memory>

namespace orvy::platform {

namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

// Scaled to size × size (when it is not already) and encoded as PNG.
std::string Encode(GdkPixbuf* source, int size) {
  // Owns the scaled copy until the PNG is written; the source stays the caller's. Proportions are
  // not kept: 64 × 32 at size 48 becomes 48 × 48.
  Pixbuf scaled;
  GdkPixbuf* pic = source;
  if (gdk_pixbuf_get_width(source) != size || gdk_pixbuf_get_height(source) != size) {
    scaled.reset(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR));
    if (!scaled) return "";
    pic = scaled.get();
  }
  gchar* buf = nullptr;
  gsize len = 0;
  if (!gdk_pixbuf_save_to_buffer(pic, &buf, &len, "png", nullptr, nullptr)) return "";
  std::string png(buf, len);
  g_free(buf);
  return png;
}

}  // namespace

ArgbIcon PickIcon(std::span<const uint32_t> items, int size) {
  const uint64_t want = size > 0 ? static_cast<uint64_t>(size) : 0;
  size_t best_at = 0;
  uint64_t best_w = 0, best_h = 0;
  bool best_fits = false;
  // An accepted entry fits in what remains, so at never passes the end and the unsigned
  // subtraction cannot wrap.
  for (size_t at = 0; items.size() - at >= 2;) {
    uint64_t w = items[at], h = items[at + 1];
    // Sizes that claim more than is there: the rest of the value cannot be trusted.
    if (w == 0 || h == 0 || w * h > items.size() - at - 2) break;
    bool fits = w >= want && h >= want;
    // With size 48 and square entries of 32, 64 and 128, the 32 is taken first, 64 replaces it
    // because it fits, and 128 loses as the larger fit.
    bool better = best_w == 0 || (fits && !best_fits) ||
                  (fits == best_fits && (fits ? w * h < best_w * best_h : w * h > best_w * best_h));
    if (better) best_at = at, best_w = w, best_h = h, best_fits = fits;
    at += 2 + w * h;
  }
  ArgbIcon icon;
  if (best_w == 0) return icon;
  icon.width = static_cast<uint32_t>(best_w);
  icon.height = static_cast<uint32_t>(best_h);
  auto first = items.begin() + static_cast<std::ptrdiff_t>(best_at + 2);
  icon.pixels.assign(first, first + static_cast<std::ptrdiff_t>(best_w * best_h));
  return icon;
}

std::string IconPng(const ArgbIcon& icon, int size) {
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != uint64_t{icon.width} * icon.height) return "";
  if (icon.width > 4096 || icon.height > 4096 || size <= 0) return "";
  Pixbuf pic(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height)));
  if (!pic) return "";
  guchar* rows = gdk_pixbuf_get_pixels(pic.get());
  const int stride = gdk_pixbuf_get_rowstride(pic.get());
  for (uint32_t y = 0; y < icon.height; ++y) {
    // Rows may be padded, so each start is computed from the stride, not from where the last row
    // ended.
    guchar* out = rows + static_cast<ptrdiff_t>(y) * stride;
    for (uint32_t x = 0; x < icon.width; ++x) {
      uint32_t p = icon.pixels[size_t{y} * icon.width + x];
      *out++ = static_cast<guchar>(p >> 16);
      *out++ = static_cast<guchar>(p >> 8);
      *out++ = static_cast<guchar>(p);
      *out++ = static_cast<guchar>(p >> 24);
    }
  }
  return Encode(pic.get(), size);
}

std::string ThemeIconPng(const std::string& gicon, int size) {
  if (gicon.empty()) return "";
  GIcon* icon = g_icon_new_for_string(gicon.c_str(), nullptr);
  if (icon == nullptr) return "";
  std::string png;
  if (GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, size,
                                                        GTK_ICON_LOOKUP_FORCE_SIZE)) {
    // The loaded picture is a reference of our own, released once encoded; a failed load leaves
    // the result empty.
    if (GdkPixbuf* pic = gtk_icon_info_load_icon(info, nullptr)) {
      png = Encode(pic, size);
      g_object_unref(pic);
    }
    g_object_unref(info);
  }
  g_object_unref(icon);
  return png;
}

}  // namespace orvy::platform
