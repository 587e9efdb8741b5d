// A WebSocket client connection (ws:// and wss://), the transport under the gateway.
// Its I/O runs on a thread of its own, so the thread that reads may also write (a
// hook on the reading thread can send), and any number of threads may write at once:
// writes are queued and go out one message at a time, in the order they came.
//
// Cancelling the dial's signal ends the dial at once; after the upgrade it closes the
// connection with the closing handshake (status 1000), waiting at most a second for the
// server's answer: a blocked Read or a Write then ends with an error. TLS checks the
// server's certificate against the system's trust store (or only the given PEM) and the
// host name or IP address dialled; the name also goes out as SNI.
//
// The TCP connection sends each message at once (no Nagle delay) and has keep-alive
// probes on; with an idle limit, WebSocket pings find a server that went silent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/result.h"

namespace orvy::ws {

struct DialOptions {
  // Bounds resolving, connecting, the TLS handshake and the upgrade together.
  std::chrono::milliseconds timeout{10000};
  // When set, the only certificate (PEM) trusted for TLS.
  std::string ca_pem{};
  // The largest message Read accepts; a larger one closes the connection (1009).
  size_t read_limit = 4 << 20;
  // The most frames one message may come in; a message in more closes the connection.
  size_t frame_limit = 16384;
  // A ping goes out every half of it, and when nothing at all (not even the answer to a
  // ping) has come for about that long, the connection counts as dead and closes. Zero:
  // no limit.
  std::chrono::milliseconds idle_limit{0};
  // Closes the connection when canceled, for as long as it lives.
  CancelPtr cancel{};
};

struct Message {
  bool text = true;  // false for a binary message
  std::string data;
};

class Conn {
 public:
  // Connects and upgrades; the URL is "ws://" or "wss://", host, optional port, path.
  static Result<std::shared_ptr<Conn>> Dial(std::string_view url, const DialOptions& options);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next message. One reader at a time. When the server closed the connection
  // with a close frame, the error text carries its status and reason, and
  // peer_close_code() gives the status.
  Result<Message> Read();
  uint16_t peer_close_code() const;

  // One text message; fails after `timeout`, and then the connection is closed (a
  // message half written cannot be taken back).
  Status WriteText(std::string text, std::chrono::milliseconds timeout);

  // The closing handshake with this status and no reason, waiting a short while for
  // the server's answer, then the TCP connection goes. Idempotent; later calls of
  // Read and WriteText fail.
  void Close(uint16_t code);

  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvy::ws
