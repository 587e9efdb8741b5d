// An answer whose body is read as it arrives, for passing a server's file on without
// holding it: the exchange runs on a thread of its own and hands the body over through
// a synchronous pipe, so the transfer moves only as fast as the reader reads.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "core/http.h"

namespace orvy::core {
class Pipe;
}

namespace orvy::http {

class OpenAnswer {
 public:
  ~OpenAnswer();
  OpenAnswer(const OpenAnswer&) = delete;
  OpenAnswer& operator=(const OpenAnswer&) = delete;

  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;

  // The next body bytes; 0 at the end. A transfer that failed midway gives its error.
  Result<size_t> Read(std::span<char> buf);
  // Stops the transfer when it still runs and waits for its thread. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<OpenAnswer>> Open(std::shared_ptr<Client> client, Request request);
  OpenAnswer() = default;

  int status_ = 0;
  std::vector<Header> headers_;
  std::shared_ptr<core::Pipe> pipe_;
  CancelPtr stop_;
  std::thread transfer_;
};

// Sends the request and returns once the answer's status and headers are in; the
// request's sink and on_head are taken over. No answer: the client's error. The transfer
// holds the client, so an answer still being read may outlive whoever made it.
Result<std::unique_ptr<OpenAnswer>> Open(std::shared_ptr<Client> client, Request request);

}  // namespace orvy::http
