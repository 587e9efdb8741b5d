// The GIF search service, called directly (not through the chat service) with the key the
// community's server hands the page. Its own HTTP client: no bearer token, no interface
// language, one bound for the whole exchange, a capped answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "core/http.h"

namespace orvy::shell::ops {

class GifClient {
 public:
  struct Options {
    std::string base;                          // the API base address, without a trailing "/"
    std::chrono::milliseconds timeout{10000};  // connection, redirects and the whole answer
  };
  // The most of an answer that is read; the rest is dropped unread.
  static constexpr size_t kAnswerCap = 4 << 20;

  explicit GifClient(Options options);

  // The service's raw JSON answer for a search, or the trending list when the query is only
  // white space. A page number of 0 or below asks for page 1; an empty key fails at once.
  Result<std::string> Search(const std::string& key, const std::string& query, int64_t page, const std::string& locale,
                             const std::string& customer);
  // Tells the service that a GIF was picked; does nothing without a key or a GIF id, and
  // drops the answer and any error. It waits for the exchange: callers run it as a
  // background task.
  void Shared(const std::string& key, const std::string& gif, const std::string& query, const std::string& customer);

  // The address a search asks for.
  std::string SearchURL(const std::string& key, const std::string& query, int64_t page, const std::string& locale,
                        const std::string& customer) const;

 private:
  // One exchange without a body; the body of an answer below 300, else the service's status
  // as the error.
  Result<std::string> Call(const std::string& method, const std::string& url);

  const std::string base_;
  http::Client http_;
};

}  // namespace orvy::shell::ops
