/*
 * Runs an HTTP exchange on its own thread so the caller can read the body while it is still
 * arriving. Open starts the thread and blocks on a shared Head until the status and headers, or a
 * failure, are in. After that the body goes from the request's sink through the pipe to Read.
 * Close ends the pipe and the transfer before it joins the thread.
 */
#include "core/http_stream.h"

#include <strings.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/pipe.h"

namespace orvy::http {

namespace {

// The head, or the failure before it, handed from the transfer thread to Open.
struct Head {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::vector<Header> headers;
  std::optional<Error> error;

  void Set(int s, const std::vector<Header>& h) {
    std::lock_guard lock(mu);
    // The first outcome stays. A transfer that fails after its head arrived changes nothing here,
    // so that error reaches the reader through the pipe alone.
    if (done) return;
    status = s;
    headers = h;
    done = true;
    cv.notify_all();
  }
  void Fail(Error e) {
    std::lock_guard lock(mu);
    if (done) return;
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
};

}  // namespace

OpenAnswer::~OpenAnswer() { Close(); }

const std::string* OpenAnswer::header(std::string_view name) const {
  for (const Header& h : headers_) {
    // The sizes are compared first because strncasecmp over name.size() characters would also
    // accept a longer header that merely begins with name.
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return &h.value;
  }
  return nullptr;
}

Result<size_t> OpenAnswer::Read(std::span<char> buf) { return pipe_->Read(buf); }

void OpenAnswer::Close() {
  // Both wake-ups come before the join: CloseRead frees a thread blocked in the pipe's Write,
  // Cancel one waiting on the network. Joining first could wait forever for a reader that is gone.
  if (pipe_) pipe_->CloseRead(Error("the answer was closed"));
  if (stop_) stop_->Cancel(Error("the answer was closed"));
  if (transfer_.joinable()) transfer_.join();
}

Result<std::unique_ptr<OpenAnswer>> Open(std::shared_ptr<Client> client, Request request) {
  auto pipe = std::make_shared<core::Pipe>();
  auto head = std::make_shared<Head>();
  request.on_head = [head](int status, const std::vector<Header>& headers) {
    head->Set(status, headers);
    return Ok();
  };
  request.sink = [pipe](std::string_view bytes) { return pipe->Write(bytes); };
  // Closing the answer also ends a transfer that is waiting for the network.
  CancelPtr stop = request.cancel ? request.cancel->Child() : CancelSignal::Make();
  request.cancel = stop;

  std::unique_ptr<OpenAnswer> answer(new OpenAnswer());
  answer->pipe_ = pipe;
  answer->stop_ = stop;
  answer->transfer_ = std::thread([client = std::move(client), request = std::move(request), pipe, head] {
    Result<Response> r = client->Do(request);
    if (!r) {
      head->Fail(r.error());
      pipe->CloseWrite(std::move(r).error());
      return;
    }
    // Has no effect when on_head already delivered the head; otherwise this is what releases Open
    // from its wait.
    head->Set(r->status, r->headers);
    pipe->CloseWrite(r->read_error);
  });

  std::unique_lock lock(head->mu);
  head->cv.wait(lock, [&] { return head->done; });
  if (head->error) {
    Error e = *head->error;
    lock.unlock();
    answer->Close();
    return e;
  }
  answer->status_ = head->status;
  answer->headers_ = head->headers;
  return answer;
}

}  // namespace orvy::http
