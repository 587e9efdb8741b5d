// The HTTP transport of the native side: one small client over libcurl, shared by the
// service client, the updater and analytics. Every exchange is one Do call on the
// caller's thread; any number may run at once. Idle connections are kept for reuse.
//
// Do tells two failures apart, because callers report them differently:
//  - no answer arrived (refused, name not found, TLS, time-out before the status):
//    an Error of kind network (canceled when the caller's signal fired);
//  - the status and headers came but reading the body failed: a Response whose
//    read_error is set, with the bytes read until then.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"

namespace orvy::http {

struct Header {
  std::string name;
  std::string value;
};

struct ClientOptions {
  // One bound for the whole exchange, answer body included; zero means none.
  std::chrono::milliseconds timeout{0};
  // The only trust anchors for TLS, instead of the system's: a PEM file, or PEM text
  // (a pinned certificate, as the tests use). Both empty means the system's.
  std::string ca_file{};
  std::string ca_pem{};
  // Idle connection handles kept for reuse.
  size_t idle_handles = 8;
  // Only https, also for redirects: what is fetched must come from whom TLS says it does
  // (the updater's feed and downloads).
  bool https_only = false;
};

inline constexpr int64_t kNoBody = -1;

struct Request {
  std::string method = "GET";  // upper case, sent as given
  std::string url;
  std::vector<Header> headers;  // sent as given, in this order

  // The body: either whole in memory, or streamed by `read` with exactly
  // `length` bytes (sent as Content-Length). No body when both are unset. A
  // streamed body is not resent, so a request with one is never retried.
  std::optional<std::string> body;
  // Fills the buffer; returns the count put in (0 at the end) or an error, which
  // ends the exchange with that error. Called on the caller's thread.
  std::function<Result<size_t>(std::span<char>)> read;
  int64_t length = kNoBody;

  // At most this many answer bytes are read; the rest is dropped unread and the
  // answer is marked cut. Zero means no cap.
  size_t max_answer = 0;
  // Receives the status and headers once they are complete, before any body byte;
  // an error ends the exchange with it.
  std::function<Status(int status, const std::vector<Header>& headers)> on_head;
  // Receives the body as it arrives instead of collecting it; an error ends the
  // exchange, and becomes the answer's read_error.
  std::function<Status(std::string_view)> sink;

  // Follows redirects (http and https only, at most 10); only for GET and HEAD, so
  // a body is never sent twice. Off by default.
  bool follow_redirects = false;

  // Ends the exchange early; the cause becomes the error.
  CancelPtr cancel;

  // Bounds for exchanges that may run long, beside the client's whole-exchange one
  // (zero means none): the status and headers must come within head_timeout of the
  // start, and no byte may take longer than stall_limit to move either way. Time
  // spent in `read` or `sink` is ours, not the peer's, and never counts as a stall.
  // A stall fails with an error of kind stall.
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds stall_limit{0};

  // How error texts name the URL when it must not appear whole (a signed query); the
  // url itself when empty.
  std::string shown_url;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer (not of redirects or 100)
  std::string body;             // empty when a sink took it
  uint64_t received = 0;        // body bytes taken (collected or handed to the sink)
  bool cut = false;             // more than max_answer came; the rest was dropped
  std::optional<Error> read_error;

  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of a URL that is not one the client can send: empty when it can.
std::string CheckURL(std::string_view url);

}  // namespace orvy::http
