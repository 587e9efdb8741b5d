// The call-key proxy and the server's files: the page's ways past a plain REST
// forwarder, each behind its own gate.
#include <strings.h>

#include <charconv>
#include <cstdint>

#include "common/base64.h"
#include "common/text.h"
#include "core/answer.h"
#include "core/core.h"
#include "core/json.h"
#include "core/server_paths.h"

namespace orvy::core {

namespace {

// Data URIs hold at most this much of a file.
constexpr size_t kFileCap = 64 << 20;
Error TooLarge() { return Error("file is larger than 64 MiB"); }

// The cache starts over once it holds more entries than this.
constexpr size_t kFileCacheMost = 200;

// A server file's URL as errors (and so the logs) name it: the query of a file link may
// carry its signature, which must not outlive the request.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// {"status", "body"}: the body as the service's JSON, or null when the answer is empty,
// white space, not JSON, or was cut.
std::string CallKeyAnswer(const http::Response& r) {
  std::string out = Sprintf("{\"status\":%d,\"body\":", r.status);
  bool blank = r.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!r.cut && !blank && ValidJSON(r.body)) {
    out += r.body;
  } else {
    out += "null";
  }
  return out + "}";
}

}  // namespace

Result<std::string> Core::VoiceKeys(std::string_view method, std::string_view route, std::string_view body) {
  if (!VoiceKeysRoute(method, route)) return Error("not a call key route");
  Creds c = creds();
  if (c.base_url.empty()) return Error("not connected");
  http::Request req;
  req.method = std::string(method);
  req.url = c.base_url + "/api/v1" + std::string(route);
  if (!body.empty()) {
    req.body = std::string(body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  req.headers.push_back({"Authorization", "Bearer " + c.token});
  if (std::string lang = Language(); !lang.empty()) req.headers.push_back({"Accept-Language", lang});
  req.max_answer = kAnswerCap;
  Result<http::Response> r = http_->Do(req);
  if (!r) {
    if (r.error().is(ErrorKind::network)) return Wrap("cannot reach the server", r.error());
    return std::move(r).error();
  }
  if (r->read_error) return *r->read_error;
  return CallKeyAnswer(*r);
}

Result<std::unique_ptr<http::OpenAnswer>> Core::OpenFile(std::string_view path) {
  std::string base = BaseURL();
  if (base.empty()) return Error("not connected");
  Result<std::string> clean = CleanFilePath(path);
  if (!clean) return std::move(clean).error();
  http::Request req;
  req.url = base + *clean;
  req.shown_url = WithoutQuery(req.url);
  req.follow_redirects = true;
  req.head_timeout = file_answer_limit_;
  req.stall_limit = file_stall_limit_;
  req.cancel = work_;  // a file may take as long as it keeps moving, but not past quit
  return http::Open(streaming_, std::move(req));
}

Result<std::string> Core::FetchFileDataURI(std::string_view path_or_url) {
  std::string base = BaseURL();
  if (base.empty()) return Error("not connected");
  std::string url = !path_or_url.empty() && path_or_url[0] == '/' ? base + std::string(path_or_url)
                                                                   : std::string(path_or_url);
  {
    std::lock_guard lock(file_mu_);
    if (auto hit = file_cache_.find(url); hit != file_cache_.end()) return hit->second;
  }

  // The transport speaks only http and https, so no other scheme (file:, data:) can
  // come back to the page as a data URI.
  http::Request req;
  req.url = url;
  req.shown_url = WithoutQuery(url);
  req.follow_redirects = true;
  req.head_timeout = file_answer_limit_;
  req.stall_limit = file_stall_limit_;
  req.cancel = work_;
  req.max_answer = kFileCap;
  // A length announced over the cap is refused before any of the file is read.
  req.on_head = [](int status, const std::vector<http::Header>& headers) -> Status {
    if (status != 200) return Ok();
    for (const http::Header& h : headers) {
      if (strcasecmp(h.name.c_str(), "Content-Length") != 0) continue;
      uint64_t length = 0;
      auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
      if (ec == std::errc() && end == h.value.data() + h.value.size() && length > kFileCap) return TooLarge();
    }
    return Ok();
  };
  Result<http::Response> r = streaming_->Do(req);
  if (!r) return std::move(r).error();
  if (r->status != 200) return Error(Sprintf("file fetch failed (%d)", r->status));
  if (r->read_error) return *r->read_error;
  // Part of a file is not the file: a picture cut at the cap would show broken.
  if (r->cut) return TooLarge();
  const std::string* type = r->header("Content-Type");
  std::string uri = "data:" + DataURIType(type ? *type : "") + ";base64," + Base64Encode(r->body);

  // Large files are fetched again when asked for again rather than held for the run.
  if (uri.size() > file_cache_entry_most_) return uri;
  std::lock_guard lock(file_mu_);
  if (file_cache_.size() > kFileCacheMost || file_cache_bytes_ + uri.size() > file_cache_bytes_most_) {
    file_cache_.clear();
    file_cache_bytes_ = 0;
  }
  auto [at, fresh] = file_cache_.try_emplace(url, uri);
  if (!fresh) {
    file_cache_bytes_ -= at->second.size();
    at->second = uri;
  }
  file_cache_bytes_ += uri.size();
  return uri;
}

}  // namespace orvy::core
