/*
 * Requests pass the origin gate first and then go to the first local route that matches, or on to
 * the next handler. For a server file, ServeFile rebuilds the escaped target, opens it through the
 * given function and passes on the status, a few headers and a body held to a size limit. The
 * file's type decides whether the browser may show it or must download it.
 */
#include "shell/local_routes.h"

#include <algorithm>
#include <cctype>

#include "common/log.h"
#include "common/text.h"
#include "platform/origin.h"
#include "shell/frame_hub.h"
#include "shell/uploads/uploads.h"
#include "shell/uploads/voice_notes.h"

namespace orvy::shell {

using platform::HttpError;
using platform::HttpHeaders;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Responder;

bool FromApp(const HttpHeaders& headers) {
  std::string origin = headers.Get("Origin");
  if (!origin.empty() && !platform::IsAppUrl(origin)) return false;
  std::string site = headers.Get("Sec-Fetch-Site");
  // A value such as "same-site" or "cross-site" is refused even if the other two headers fit,
  // since each header is tested on its own.
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  std::string referer = headers.Get("Referer");
  if (!referer.empty() && !platform::IsAppUrl(referer)) return false;
  return true;
}

void SetFileHeaders(HttpHeaders& headers, std::string_view upstream_type) {
  // Only the part before ";" is compared, trimmed and in lower case: "Image/PNG; q=1" is judged as
  // "image/png". Without a ";" the whole text is used.
  std::string media(TrimSpace(upstream_type.substr(0, upstream_type.find(';'))));
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  // SVG is left out because, unlike the other pictures, it can carry script.
  bool shown = media == "text/plain" ||
               ((media.starts_with("image/") || media.starts_with("audio/") || media.starts_with("video/")) &&
                media != "image/svg+xml");
  if (shown) {
    // The server's own text is sent, not the shortened one, so a charset parameter survives.
    headers.Set("Content-Type", std::string(upstream_type));
  } else {
    headers.Set("Content-Type", "application/octet-stream");
    headers.Set("Content-Disposition", "attachment");
  }
  headers.Set("X-Content-Type-Options", "nosniff");
  headers.Set("Content-Security-Policy",
              "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
}

namespace {

// At most `limit` bytes of the server's body; closing it (or dropping it) closes the body.
// A body that goes on past the limit ends with a read error, never as a complete file,
// so the page's load fails even when no Content-Length announced more.
class CappedSource final : public platform::ByteSource {
 public:
  CappedSource(std::shared_ptr<platform::ByteSource> body, size_t limit) : body_(std::move(body)), left_(limit) {}
  // Close() followed by destruction closes the body twice, so its Close must allow that. The body
  // must not be null.
  ~CappedSource() override { body_->Close(); }
  Result<size_t> Read(char* buf, size_t size) override {
    // At the limit, one more byte is asked for to tell a file that ends here from one that goes
    // on. A file of exactly 64 MiB gets 0 and ends normally; one byte more gives the error.
    if (left_ == 0) {
      if (size == 0) return size_t{0};
      auto more = body_->Read(buf, 1);
      if (!more.ok() || *more == 0) return more;
      return Error("the file is larger than 64 MiB");
    }
    // Asking for no more than left_ keeps the subtraction below from wrapping.
    auto n = body_->Read(buf, std::min(size, left_));
    if (n.ok()) left_ -= *n;
    return n;
  }
  void Close() override { body_->Close(); }

 private:
  std::shared_ptr<platform::ByteSource> body_;
  size_t left_;
};

constexpr std::string_view kFilePrefix = "/orvy/file";

// How much of the escaped path decodes to its first `decoded` bytes: the route is chosen by
// the decoded path, but what goes upstream is the escaped one ("/orvy%2ffile/x" is "/x").
size_t RawPrefixLength(std::string_view raw, size_t decoded) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  size_t i = 0;
  for (size_t n = 0; n < decoded && i < raw.size(); ++n) {
    // An escape counts as one decoded byte but three raw ones; a "%" without two hex digits counts
    // as itself. For "/orvy%2ffile/x" and 10 decoded bytes the result is 12, which leaves "/x".
    i += raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) && hex(raw[i + 2]) ? 3 : 1;
  }
  return i;
}

}  // namespace

void ServeFile(const OpenFileFn& open, const HttpRequest& request, Responder& responder) {
  if (request.method != "GET" && request.method != "HEAD") {
    return responder.Finish(HttpError(405, "method not allowed"));
  }
  // The prefix has no final slash, so the target keeps its leading one.
  std::string target = request.raw_path.substr(RawPrefixLength(request.raw_path, kFilePrefix.size()));
  if (!request.raw_query.empty()) target += "?" + request.raw_query;
  // Calling an empty function would throw, so a missing opener becomes an error and takes the same
  // 502 path as a failed one.
  Result<FileAnswer> opened = open ? open(target) : Result<FileAnswer>(Error("not connected"));
  if (!opened.ok()) {
    Logf("file: %s", opened.error().text().c_str());
    return responder.Finish(HttpError(502, "the file could not be fetched"));
  }
  FileAnswer& up = *opened;
  HttpResponse resp;
  // An error status from the server is passed on as it is; 502 stands only for a failed opening.
  resp.status = up.status;
  for (const char* name : {"Content-Length", "Last-Modified", "ETag"}) {
    if (up.headers.Has(name)) resp.headers.Set(name, up.headers.Get(name));
  }
  SetFileHeaders(resp.headers, up.headers.Get("Content-Type"));
  // Limited to 200 so that an error answer is not given an hour's caching.
  if (up.status == 200) resp.headers.Set("Cache-Control", "private, max-age=3600");
  if (up.body) {
    if (request.method == "GET") {
      resp.stream = std::make_shared<CappedSource>(up.body, kFileCopyLimit);
    } else {
      // A HEAD answer has no stream that would close the body later.
      up.body->Close();
    }
  }
  responder.Finish(std::move(resp));
}

// The handlers copy routes, but its pointers are not owned, so the hub, uploads and voice notes
// must outlive the chain.
platform::Middleware LocalRouteChain(LocalRoutes routes) {
  return [routes = std::move(routes)](platform::HttpHandler next) -> platform::HttpHandler {
    return [routes, next = std::move(next)](std::shared_ptr<const HttpRequest> req, std::shared_ptr<Responder> r) {
      if (!FromApp(req->headers)) return r->Finish(HttpError(403, "forbidden"));
      if (req->path == "/orvy/frames" && routes.frames != nullptr) return routes.frames->ServeHTTP(*req, *r);
      // ServeFile cuts the prefix without checking it, so this test must come first. The bare
      // "/orvy/file" goes on to the next handler.
      if (req->path.starts_with("/orvy/file/")) return ServeFile(routes.open_file, *req, *r);
      if (req->path.starts_with("/orvy/upload/") && routes.uploads != nullptr) {
        return routes.uploads->ServeHTTP(*req, *r);
      }
      if (req->path.starts_with(kVoiceNoteRoute) && routes.voice_notes != nullptr) {
        return routes.voice_notes->ServeHTTP(*req, *r);
      }
      // Only the last step may move the two pointers, since the routes above use the objects
      // behind them.
      next(std::move(req), std::move(r));
    };
  };
}

}  // namespace orvy::shell
