// The page's requests to our own origin, as the local routes and the embedded assets see
// them. The desktop hands each request to one handler (the route chain, with the asset
// server at its end) on a worker thread; the handler answers through its Responder, at once
// or later from any thread (a long poll keeps it and finishes when data arrives).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace orvy::platform {

// Header fields in the order given; names compare without regard to case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A body read in pieces. Read blocks until some bytes are there and returns 0 at the end.
// Close may come from another thread (the reader went away).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  virtual void Close() {}
};

// A source over bytes that `owner` keeps alive (null for data that lives for the whole run).
std::shared_ptr<ByteSource> ViewSource(std::string_view data, std::shared_ptr<const void> owner = nullptr);
// Reads a whole source, failing with "the body exceeds %d bytes" past `max` bytes.
Result<std::string> ReadAll(ByteSource& source, size_t max);

// Fires once; callbacks registered before run then, later ones run at once. Lets a waiting
// handler (the long poll) learn that nobody waits for its answer any more.
class Cancellation {
 public:
  bool canceled() const { return canceled_.load(); }
  void Cancel();
  // Runs fn when canceled (at once if already). The id undoes it through Forget.
  uint64_t OnCancel(std::function<void()> fn);
  void Forget(uint64_t id);

 private:
  std::atomic<bool> canceled_{false};
  std::mutex mu_;  // guards callbacks_, next_id_; never held while a callback runs
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t next_id_ = 1;
};

struct HttpRequest {
  std::string method;     // "GET"
  std::string url;        // the whole address the page asked for
  std::string path;       // decoded ("/orvy/file/a b")
  std::string raw_path;   // as sent, still escaped ("/orvy/file/a%20b")
  std::string raw_query;  // after the "?", "" when none
  HttpHeaders headers;
  std::shared_ptr<ByteSource> body;  // never null; an empty body reads 0 at once
  std::shared_ptr<Cancellation> gone = std::make_shared<Cancellation>();  // the page stopped waiting
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;                 // "Content-Type" among them
  std::string body;                    // used when stream is null
  std::shared_ptr<ByteSource> stream;  // when set, the body is read from it as the page takes it
};

// Go's http.Error: plain text, "nosniff", the text and a line feed.
HttpResponse HttpError(int status, std::string_view text);

// Answers a GET or HEAD for `data` with its type, Content-Length and single byte ranges
// ("Range: bytes=a-b", "a-", "-n"; a list of ranges gets the whole). Other methods get 405.
// No validators are sent, so of the conditions only "*" matches: "If-Match" without it
// answers 412, "If-None-Match: *" 304, and a range under "If-Range" the whole body.
HttpResponse ServeContent(const HttpRequest& request, std::string_view data, std::string_view content_type,
                          std::shared_ptr<const void> owner = nullptr);

// Takes the answer of one request. The first Finish counts, from any thread; a responder
// dropped without one answers 500, so the page never waits for nothing.
class Responder {
 public:
  explicit Responder(std::function<void(HttpResponse)> send) : send_(std::move(send)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void Finish(HttpResponse response);
  bool finished() const;

 private:
  mutable std::mutex mu_;  // guards send_
  std::function<void(HttpResponse)> send_;
};

// Runs on a worker thread; may block, or keep the responder and finish later.
using HttpHandler = std::function<void(std::shared_ptr<const HttpRequest>, std::shared_ptr<Responder>)>;
// Given the next handler, returns the handler placed ahead of it.
using Middleware = std::function<HttpHandler(HttpHandler next)>;

}  // namespace orvy::platform
