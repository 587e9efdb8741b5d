// The fake chat service: an HTTP server and the WebSocket gateway ("/api/v1/gateway")
// on ONE port of 127.0.0.1, optionally over TLS with a certificate made at start. It
// records every request and answers through routes that tests register; canned
// answers (answers.h) cover the faults a client must survive.
//
// Handlers and gateway hooks run on the service's own thread, one at a time; they
// must not block (use Response::delay to answer late). Everything else may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvy::fake {

struct Header {
  std::string name;
  std::string value;
};

// One request as it came: the raw target is the request line's, undecoded.
struct Request {
  std::string method;
  std::string target;
  std::vector<Header> headers;  // in the order received
  std::string body;             // empty when the route only counts the body
  uint64_t body_size = 0;       // bytes of body received

  std::string path() const;   // the target before any "?"
  std::string query() const;  // after the "?", empty when none
  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

struct Response {
  // What happens instead of, or after, reading the request.
  enum class Kind {
    answer,  // answer with status, headers and body
    reset,   // the connection is reset (RST), no answer
    close,   // the connection is closed (FIN), no answer
    cut,     // status, headers and the first half of the body, then a close
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::vector<Header> headers;  // "Content-Length" is set from the body
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before acting
  // When set, an answer's body goes out `trickle` bytes at a time, `trickle_gap` apart,
  // after the head (which announces the whole length at once). With `trickle_first_at_once`
  // the first piece goes out with the head instead of a gap after it.
  size_t trickle = 0;
  std::chrono::milliseconds trickle_gap{0};
  bool trickle_first_at_once = false;
};

using Handler = std::function<Response(const Request&)>;

// One accepted gateway socket. Safe to use from any thread; after the socket ended or
// the service stopped, every call does nothing.
class GatewayConn {
 public:
  virtual ~GatewayConn() = default;
  virtual void Send(std::string text) = 0;                        // one text message
  virtual void SendBinary(std::string bytes) = 0;                 // one binary message
  virtual void Close(uint16_t code, std::string reason = "") = 0;  // a close frame
  virtual void Drop() = 0;  // the TCP connection goes, without a close frame
  // One text message in `pieces` frames (the text cut into nearly equal parts).
  virtual void SendFragments(std::string text, size_t pieces) = 0;
  // A text message that never ends: empty continuation frames, as fast as they go,
  // until the socket fails.
  virtual void SendEndlessFragments() = 0;
  // From now on the socket reads nothing, so pings go unanswered, and sends nothing;
  // the TCP connection stays until the service stops (a half-open connection).
  virtual void Silence() = 0;
  virtual const Request& upgrade() const = 0;  // the request that opened it
};

struct GatewayHooks {
  std::function<void(const std::shared_ptr<GatewayConn>&)> on_open;
  std::function<void(const std::shared_ptr<GatewayConn>&, const std::string& text)> on_message;
  std::function<void(const std::shared_ptr<GatewayConn>&)> on_end;
};

struct GatewayScript;

struct Options {
  bool tls = false;
  // The name the TLS certificate is made for: an IP address or a DNS name. A name the
  // client does not dial makes a certificate that it must refuse.
  std::string tls_host = "127.0.0.1";
  std::string gateway_path = "/api/v1/gateway";
};

class FakeService {
 public:
  explicit FakeService(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"; no trailing "/".
  std::string url() const;
  uint16_t port() const;
  // The certificate to trust (PEM), empty without TLS.
  const std::string& ca_pem() const;

  // Answers requests of that method ("*" for any) and path (the target before "?";
  // a trailing "*" matches any rest). The latest registration wins. Unmatched
  // requests get 404 {"code":"not_found","message":"not found"}.
  void Route(std::string method, std::string path, Handler handler);
  // Takes the request's head and then reads nothing more and never answers, so a
  // client sending a body sees it stall.
  void RouteReadNothing(std::string method, std::string path);
  // Like Route, but the body is read and counted, not kept (Request::body stays empty):
  // for bodies of any size.
  void RouteCountBody(std::string method, std::string path, Handler handler);

  void SetGatewayHooks(GatewayHooks hooks);
  // Plays a script on every gateway socket (gateway_script.h); replaces the hooks.
  void ScriptGateway(GatewayScript script);
  // The n-th gateway socket accepted (0-based), waiting for it up to the time-out.
  std::shared_ptr<GatewayConn> WaitForGateway(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every text message received on any gateway socket, in order.
  std::vector<std::string> GatewayMessages() const;
  std::optional<std::string> WaitForGatewayMessage(size_t n,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How the n-th gateway socket ended, waiting for its end up to the time-out: the status
  // of the close frame the client sent (its own, or its answer to the service's), 1006
  // when it ended without one; nothing when it has not ended.
  std::optional<uint16_t> WaitForGatewayClose(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<Request> Requests() const;
  // The n-th request recorded (0-based), waiting for it up to the time-out.
  std::optional<Request> WaitForRequest(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void ClearRequests();
  // TCP connections accepted so far.
  size_t Connections() const;

  struct State;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvy::fake
