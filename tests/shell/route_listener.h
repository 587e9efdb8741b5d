// A test-only HTTP/1.1 listener on 127.0.0.1 that hands each request (no body; one per
// connection) to a fetch function, so that an independent client such as curl can ask the
// local route chain what the page would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/http.h"

namespace orvy::shell::testing {

// The constructor binds a loopback socket and starts one thread, on which Loop takes connections
// one at a time and Serve turns each into a request for the fetch function and writes its answer
// back. The fetch function therefore runs on this thread and not on the caller's, and anything it
// shares with the test must outlive the listener. A slow fetch holds up the next connection. The
// destructor ends the thread before the object's fields go.
class RouteListener {
 public:
  using Fetch = std::function<platform::HttpResponse(platform::HttpRequest)>;

  explicit RouteListener(Fetch fetch) : fetch_(std::move(fetch)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back for url(). When a step fails, port_ stays 0 and no thread starts.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RouteListener() {
    // The flag is set first, then the shutdown wakes a thread blocked in accept4. The descriptor
    // is closed after the join, so its number can't be reused while Loop still holds it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    std::string text;
    char buf[4096];
    while (text.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      text.append(buf, static_cast<size_t>(n));
    }
    platform::HttpRequest req;
    size_t eol = text.find("\r\n");
    std::string line = text.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.url = "orvyapp://localhost" + line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without header fields the first line's end is also the head's end, so the start is already
    // past the bound and the loop is skipped.
    for (size_t at = eol + 2; at < text.find("\r\n\r\n");) {
      size_t end = text.find("\r\n", at);
      std::string field = text.substr(at, end - at);
      size_t colon = field.find(':');
      if (colon != std::string::npos) {
        size_t v = field.find_first_not_of(' ', colon + 1);
        req.headers.Add(field.substr(0, colon), v == std::string::npos ? "" : field.substr(v));
      }
      at = end + 2;
    }
    // Kept now because the request is moved away on the next line.
    bool head = req.method == "HEAD";
    platform::HttpResponse r = fetch_(std::move(req));
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    for (const auto& [name, value] : r.headers.fields()) out += name + ": " + value + "\r\n";
    if (!r.headers.Has("Content-Length") && r.status != 304) {
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!head) out += r.body;
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  Fetch fetch_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvy::shell::testing
