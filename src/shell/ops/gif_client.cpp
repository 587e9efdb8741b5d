/*
 * Builds request addresses with the key in the path and the other values in the query, then makes
 * one blocking exchange for each call. Search and Shared both go through Call, which checks the
 * address, bounds the answer and turns failures into short errors. Search hands back the raw body,
 * while Shared ignores the outcome.
 */
#include "shell/ops/gif_client.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "core/escape.h"

namespace orvy::shell::ops {

namespace {

// The pairs in the order given (the callers give them in key order), form-encoded.
std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Keys and values are escaped one by one, so an "&" or "=" typed by the user cannot start
    // another pair.
    if (!out.empty()) out += '&';
    out += core::EscapeQueryValue(key) + "=" + core::EscapeQueryValue(value);
  }
  return out;
}

}  // namespace

GifClient::GifClient(Options options)
    : base_(std::move(options.base)), http_(http::ClientOptions{.timeout = options.timeout}) {}

std::string GifClient::SearchURL(const std::string& key, const std::string& query, int64_t page,
                                 const std::string& locale, const std::string& customer) const {
  // The trimmed text decides both the route and whether "q" is sent, so the two always agree: "  "
  // gives the trending route without "q", and " cat " searches for "cat".
  std::string q(TrimSpace(query));
  std::vector<std::pair<std::string, std::string>> params = {
      {"content_filter", "medium"}, {"customer_id", customer}, {"format_filter", "gif,webp,mp4,jpg"}};
  // Form does not sort, so a new parameter has to be inserted at its place in key order: "locale"
  // belongs after "format_filter" and before "page".
  if (!locale.empty()) params.emplace_back("locale", locale);
  params.emplace_back("page", std::to_string(page > 0 ? page : 1));
  params.emplace_back("per_page", "24");
  if (!q.empty()) params.emplace_back("q", q);
  return base_ + "/api/v1/" + core::EscapePathSegment(key) + (q.empty() ? "/gifs/trending" : "/gifs/search") + "?" +
         Form(params);
}

Result<std::string> GifClient::Search(const std::string& key, const std::string& query, int64_t page,
                                      const std::string& locale, const std::string& customer) {
  // Checked before the address is built, since an empty key would leave an empty path segment.
  if (key.empty()) return Error("gif search is not set up on this server");
  return Call("GET", SearchURL(key, query, page, locale, customer));
}

void GifClient::Shared(const std::string& key, const std::string& gif, const std::string& query,
                       const std::string& customer) {
  if (key.empty() || gif.empty()) return;
  // The query goes as the user typed it, not trimmed.
  std::vector<std::pair<std::string, std::string>> params = {{"customer_id", customer}};
  if (!query.empty()) params.emplace_back("q", query);
  // Key and id are escaped as path segments, so a "/" in either cannot change the route.
  std::string url = base_ + "/api/v1/" + core::EscapePathSegment(key) + "/gifs/share/" + core::EscapePathSegment(gif) +
                    "?" + Form(params);
  (void)Call("POST", url);
}

Result<std::string> GifClient::Call(const std::string& method, const std::string& url) {
  // CheckURL returns an empty string for a good address, else the reason, which becomes the error
  // before any request is made.
  if (std::string bad = http::CheckURL(url); !bad.empty()) return Error(bad);
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.max_answer = kAnswerCap;
  // A POST is not repeated at another address. A 302 answer to it therefore reaches the status
  // test below and counts as an error.
  req.follow_redirects = method == "GET";
  Result<http::Response> r = http_.Do(req);
  // The client's own reason is dropped, so callers cannot tell a timeout from a refused
  // connection.
  if (!r.ok()) return Error("cannot reach KLIPY");
  // Tested before the status, so an answer that broke off is reported as such even when its status
  // was 200.
  if (r->read_error) return *r->read_error;
  if (r->status >= 300) return Error(Sprintf("KLIPY error (%d)", r->status));
  return std::move(r->body);
}

}  // namespace orvy::shell::ops
