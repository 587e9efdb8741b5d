// The share picker's thumbnails: one GetImage per source, all sent before any reply is
// read, so the server works through them side by side with the deadline over them all.
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>
#include <xcb/composite.h>

#include "platform/capture/x11_sources.h"
#include "platform/capture/x_reply.h"

namespace orvy::platform {

namespace {

constexpr int kQuality = 55;

// BGRX pixels, 4 bytes each, rows of width × 4.
std::string Jpeg(const uint8_t* bgrx, int32_t width, int32_t height, int stride) {
  ThumbSize t = ThumbnailSize(width, height);
  // A very wide, low picture can round down to no height: 4000 × 10 scales by 0.08 to 320 × 0, and
  // gets no thumbnail.
  if (t.width < 1 || t.height < 1) return "";
  std::vector<uint8_t> small(static_cast<size_t>(t.width) * t.height * 4);
  // The box filter averages the source pixels that fall on each small one, which keeps fine text
  // from breaking up. It treats the four channels alike, so their order is kept for the encoder.
  if (libyuv::ARGBScale(bgrx, stride, width, height, small.data(), t.width * 4, t.width, t.height,
                        libyuv::kFilterBox) != 0) {
    return "";
  }
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return "";
  // Starting from null lets the encoder allocate the output itself, which is why it is released
  // with tjFree after the copy into the string.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string jpeg;
  if (tjCompress2(tj, small.data(), t.width, t.width * 4, t.height, TJPF_BGRX, &out, &size, TJSAMP_420, kQuality,
                  0) == 0) {
    jpeg.assign(reinterpret_cast<const char*>(out), size);
  }
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// One request in flight, together with what was set up on the server for it. The source is an
// index into the caller's vector, where the thumbnail is stored.
struct Ask {
  size_t source;
  xcb_get_image_cookie_t cookie;
  xcb_pixmap_t pixmap = XCB_NONE;  // a window's named pixmap, freed after
  xcb_window_t redirected = XCB_NONE;
  bool done = false;
};

}  // namespace

ThumbSize ThumbnailSize(int32_t pw, int32_t ph) {
  if (pw < 1 || ph < 1) return {};
  const double scale = 320.0 / pw;
  // The casts cut fractions off: 640 × 480 gives 320 × 240. Pictures narrower than 320 are
  // enlarged, so 160 × 90 becomes 320 × 180.
  return {static_cast<int32_t>(pw * scale), static_cast<int32_t>(ph * scale)};
}

void AddThumbnails(xcb_connection_t* conn, int screen_number, std::vector<CaptureSource>& sources,
                   std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  xcb_screen_t* screen = ScreenOf(conn, screen_number);
  if (screen == nullptr) return;
  const xcb_window_t root = screen->root;
  auto composite = Await<xcb_composite_query_version_reply_t>(conn, xcb_composite_query_version(conn, 0, 2));
  // Naming a window's pixmap needs Composite 0.2. Without it windows are read directly, and
  // whatever covers them can show.
  const bool pixmaps = composite.ok() && ((*composite)->major_version > 0 || (*composite)->minor_version >= 2);

  std::vector<Ask> asks;
  for (size_t i = 0; i < sources.size(); ++i) {
    const CaptureSource& s = sources[i];
    Ask a{i, {}};
    if (!s.is_window) {
      a.cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(s.x),
                               static_cast<int16_t>(s.y), static_cast<uint16_t>(s.width),
                               static_cast<uint16_t>(s.height), ~0u);
    } else if (pixmaps) {
      // Redirecting a window another client already redirected is refused, harmlessly.
      xcb_composite_redirect_window(conn, s.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      a.redirected = s.id;
      a.pixmap = xcb_generate_id(conn);
      // Only a redirected window has a pixmap to name, so this must follow the redirect. The
      // server handles requests in order, so no reply is needed in between.
      xcb_composite_name_window_pixmap(conn, s.id, a.pixmap);
      a.cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, a.pixmap, 0, 0, static_cast<uint16_t>(s.width),
                               static_cast<uint16_t>(s.height), ~0u);
    } else {
      a.cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s.id, 0, 0, static_cast<uint16_t>(s.width),
                               static_cast<uint16_t>(s.height), ~0u);
    }
    asks.push_back(a);
  }
  // Polling for replies does not send what is still buffered, so the requests have to be pushed
  // out first.
  xcb_flush(conn);

  size_t left = asks.size();
  while (left > 0 && std::chrono::steady_clock::now() < until && !xcb_connection_has_error(conn)) {
    bool any = false;
    for (Ask& a : asks) {
      if (a.done) continue;
      void* reply = nullptr;
      xcb_generic_error_t* err = nullptr;
      // Zero means that no answer has come yet. Otherwise the request is finished, even when it
      // was refused and the reply is null.
      if (!xcb_poll_for_reply(conn, a.cookie.sequence, &reply, &err)) continue;
      a.done = true;
      --left;
      any = true;
      free(err);  // the window went away or cannot be read: no thumbnail
      if (reply == nullptr) continue;
      auto* image = static_cast<xcb_get_image_reply_t*>(reply);
      const CaptureSource& s = sources[a.source];
      const size_t bytes = static_cast<size_t>(xcb_get_image_data_length(image));
      // 24- and 32-bit visuals come as 4 bytes a pixel here; anything else gets no picture.
      if ((image->depth == 24 || image->depth == 32) && bytes >= static_cast<size_t>(s.width) * s.height * 4) {
        // Jpeg reads width × height × 4 bytes by the listed size, so the check above keeps it
        // within the reply: 120 × 90 needs 43200 bytes.
        sources[a.source].thumb = Jpeg(xcb_get_image_data(image), s.width, s.height, s.width * 4);
      }
      free(image);
    }
    if (!any && left > 0) {
      pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
      // The wait is short because a reply xcb has already read from the socket would not wake it,
      // and so that the deadline is checked often.
      poll(&p, 1, 10);
    }
  }
  for (Ask& a : asks) {
    // A late reply would otherwise stay queued on the caller's connection, which lives on after
    // this call.
    if (!a.done) xcb_discard_reply(conn, a.cookie.sequence);
    if (a.pixmap != XCB_NONE) xcb_free_pixmap(conn, a.pixmap);
    if (a.redirected != XCB_NONE) xcb_composite_unredirect_window(conn, a.redirected, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  // The caller may send nothing more for a while, and the pixmaps and redirections would remain on
  // the server until then.
  xcb_flush(conn);
}

}  // namespace orvy::platform
