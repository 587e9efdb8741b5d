// Requests of our URL scheme: each becomes an HttpRequest for the route chain on a worker;
// its answer goes back to WebKit on the main thread, the body streamed as WebKit reads it.
#include <gio/gio.h>

#include "common/log.h"
#include "common/startup_marks.h"
#include "platform/gtk_internal.h"
#include "platform/navigation.h"

// A GInputStream over a ByteSource. GIO runs the blocking reads of a stream without an
// asynchronous read of its own on its worker threads, so a slow source never holds up the
// main loop.
struct OrvySourceStream {
  GInputStream parent;
  std::shared_ptr<orvy::platform::ByteSource>* source;
};
struct OrvySourceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(OrvySourceStream, orvy_source_stream, G_TYPE_INPUT_STREAM)

static gssize orvy_source_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<OrvySourceStream*>(stream);
  auto n = (*self->source)->Read(static_cast<char*>(buffer), count);
  if (!n.ok()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, n.error().text().c_str());
    return -1;
  }
  return static_cast<gssize>(*n);
}

static gboolean orvy_source_stream_close(GInputStream* stream, GCancellable*, GError**) {
  (*reinterpret_cast<OrvySourceStream*>(stream)->source)->Close();
  return TRUE;
}

static void orvy_source_stream_finalize(GObject* object) {
  delete reinterpret_cast<OrvySourceStream*>(object)->source;
  G_OBJECT_CLASS(orvy_source_stream_parent_class)->finalize(object);
}

static void orvy_source_stream_class_init(OrvySourceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvy_source_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = orvy_source_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = orvy_source_stream_close;
}

static void orvy_source_stream_init(OrvySourceStream* self) { self->source = nullptr; }

namespace orvy::platform::gtk {

namespace {

GInputStream* NewSourceStream(std::shared_ptr<ByteSource> source) {
  auto* s = static_cast<OrvySourceStream*>(g_object_new(orvy_source_stream_get_type(), nullptr));
  s->source = new std::shared_ptr<ByteSource>(std::move(source));
  return G_INPUT_STREAM(s);
}

// The request's body as WebKit hands it over, read on the worker that handles the request.
class BodySource final : public ByteSource {
 public:
  explicit BodySource(std::shared_ptr<GInputStream> stream) : stream_(std::move(stream)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream_.get(), buf, size, nullptr, &error);
    if (n < 0) {
      Error e(std::string("the request body could not be read: ") + (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
      return e;
    }
    return static_cast<size_t>(n);
  }

 private:
  std::shared_ptr<GInputStream> stream_;
};

class EmptySource final : public ByteSource {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

void Finish(WebKitURISchemeRequest* request, const HttpResponse& answer) {
  GInputStream* stream;
  gint64 length;
  if (answer.stream) {
    stream = NewSourceStream(answer.stream);
    length = -1;
  } else {
    stream = g_memory_input_stream_new_from_data(g_memdup2(answer.body.data(), answer.body.size()),
                                                 static_cast<gssize>(answer.body.size()), g_free);
    length = static_cast<gint64>(answer.body.size());
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  std::string type = answer.headers.Get("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers.fields()) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void ServeSchemeRequest(GtkDesktop* desktop, WebKitURISchemeRequest* scheme_request) {
  auto request = std::make_shared<HttpRequest>();
  const char* method = webkit_uri_scheme_request_get_http_method(scheme_request);
  request->method = method != nullptr ? method : "GET";
  SplitRequestUrl(webkit_uri_scheme_request_get_uri(scheme_request), *request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(scheme_request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) request->headers.Add(name, value);
  }
  const auto& main = desktop->main();
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(scheme_request)) {
    request->body = std::make_shared<BodySource>(MainOwned(body, +[](GInputStream* s) { g_object_unref(s); }, main));
  } else {
    request->body = std::make_shared<EmptySource>();
  }
  desktop->TrackRequest(request->gone);
  // While the program starts, each step of a request is marked: when the page asked, when
  // the answer was ready on its worker, and when it reached WebKit from the main loop.
  std::string marked = MarkingStartup() ? request->path : std::string();
  if (!marked.empty()) MarkStartup("page: asked " + marked);

  auto owned = MainOwned(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(scheme_request)),
                         +[](WebKitURISchemeRequest* r) { g_object_unref(r); }, main);
  auto alive = desktop->alive();
  desktop->requests().Start(std::move(request), [main, alive, owned, marked](HttpResponse answer) {
    if (!marked.empty()) MarkStartup("page: answered " + marked);
    main->Post([alive, owned, answer = std::move(answer), marked] {
      if (*alive) Finish(owned.get(), answer);
      if (!marked.empty()) MarkStartup("page: served " + marked);
    });
  });
}

}  // namespace orvy::platform::gtk
