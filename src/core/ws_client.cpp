// The WebSocket client over Boost.Beast. Beast stays inside this file: it is heavy to
// compile, and nothing outside needs its types.
//
// Each connection owns an io_context and the one thread that runs it. Callers block on
// an Op until the I/O thread finishes their step. Fields marked (io) are touched only
// on the I/O thread; mu_ guards closed_, and a handler is posted only while holding it
// with closed_ unset, so nothing is ever posted behind the final shutdown.
#include "core/ws_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.h"
#include "core/ws_fragments.h"

namespace orvy::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// How long a closing handshake waits for the server's answer.
constexpr auto kCloseWait = std::chrono::seconds(1);
// TCP keep-alive: probes after 30 s without traffic, every 10 s, 3 unanswered end it.
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 3;

struct Target {
  bool tls = false;
  std::string host;         // to resolve and to verify; an IPv6 address without brackets
  bool host_is_ip = false;  // then no SNI, and the certificate must name the address
  std::string port;
  std::string host_header;  // as the URL has it, port included
  std::string path;         // path and query, at least "/"
};

Result<Target> ParseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("websocket dial: malformed URL " + Quote(url));
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme() == "wss") {
    t.tls = true;
  } else if (u.scheme() != "ws") {
    return Error("websocket dial: unsupported scheme in " + Quote(url));
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      return Error("websocket dial: no host in " + Quote(url));
  }
  if (t.host.empty()) return Error("websocket dial: no host in " + Quote(url));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// One blocking step, finished on the I/O thread and awaited by its caller.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  bool text = true;
  std::string data;

  void Finish(beast::error_code e) {
    {
      std::lock_guard lock(mu);
      ec = e;
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

std::string ClosedByPeer(const websocket::close_reason& r) {
  std::string text = Sprintf("websocket closed by the server: status %u", static_cast<unsigned>(r.code));
  if (!r.reason.empty()) text += ": " + std::string(r.reason.c_str());
  return text;
}

// The layer under the WebSocket: TCP, or TLS over TCP, with every byte read (after
// decryption) shown to a FragmentMeter. A read that takes a message past its frame limit
// fails with message_size, and the WebSocket stream fails with it. One layer type for both
// schemes, so that the WebSocket stream's templates are built once. (io) throughout.
class Wire {
 public:
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  using executor_type = beast::tcp_stream::executor_type;

  // tls null: plain TCP.
  Wire(asio::io_context& io, asio::ssl::context* tls) {
    if (tls) {
      tls_.emplace(io, *tls);
    } else {
      plain_.emplace(io);
    }
  }

  void Meter(size_t frame_limit) { meter_.emplace(frame_limit); }
  bool over() const { return meter_ && meter_->over(); }

  executor_type get_executor() noexcept { return next_layer().get_executor(); }
  // The TCP stream at the bottom, whichever the scheme.
  beast::tcp_stream& next_layer() noexcept { return tls_ ? tls_->next_layer() : *plain_; }
  const beast::tcp_stream& next_layer() const noexcept { return tls_ ? tls_->next_layer() : *plain_; }
  Tls* tls() noexcept { return tls_ ? &*tls_ : nullptr; }
  beast::tcp_stream* plain() noexcept { return plain_ ? &*plain_ : nullptr; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    auto done = [this, buffers, h = std::forward<Handler>(handler)](beast::error_code ec, size_t n) mutable {
      if (meter_ && !Observe(buffers, n)) ec = asio::error::message_size;
      std::move(h)(ec, n);
    };
    if (tls_) {
      tls_->async_read_some(buffers, std::move(done));
    } else {
      plain_->async_read_some(buffers, std::move(done));
    }
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  template <class Buffers>
  bool Observe(const Buffers& buffers, size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      size_t k = std::min(n, b.size());
      meter_->Feed(std::string_view(static_cast<const char*>(b.data()), k));
      n -= k;
    }
    return !meter_->over();
  }

  std::optional<beast::tcp_stream> plain_;
  std::optional<Tls> tls_;
  std::optional<FragmentMeter> meter_;
};

// The closing handshake ends by tearing down the stream below, as it would without the meter.
// (Only the asynchronous close is used: no blocking teardown.)
template <class Handler>
void async_teardown(beast::role_type role, Wire& wire, Handler&& handler) {
  using websocket::async_teardown;
  if (Wire::Tls* tls = wire.tls()) {
    async_teardown(role, *tls, std::forward<Handler>(handler));
  } else {
    async_teardown(role, *wire.plain(), std::forward<Handler>(handler));
  }
}

}  // namespace

struct Conn::Impl {
  virtual ~Impl() = default;
  virtual Status Dial(const Target& t, const DialOptions& o) = 0;
  virtual Result<Message> Read() = 0;
  virtual Status WriteText(std::string text, std::chrono::milliseconds timeout) = 0;
  virtual void Close(uint16_t code) = 0;
  std::atomic<uint16_t> peer_code{0};
};

namespace {

class Socket final : public Conn::Impl {
 public:
  Socket(bool tls, const DialOptions& o) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
      ws_.emplace(io_, &*tls_);
    } else {
      ws_.emplace(io_, nullptr);
    }
    ws_->next_layer().Meter(o.frame_limit);
    ws_->read_message_max(o.read_limit);
    // The dial and the close have bounds of their own; the idle limit is Beast's, with
    // its pings.
    bool idle = o.idle_limit.count() > 0;
    ws_->set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(),
        idle ? std::chrono::duration_cast<websocket::stream_base::duration>(o.idle_limit)
             : websocket::stream_base::none(),
        idle});
    // The upgrade carries no header beyond the protocol's own.
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Socket() override {
    Close(1000);
    if (thread_.joinable()) thread_.join();
  }

  Status Dial(const Target& t, const DialOptions& o) override {
    if (tls_) {
      beast::error_code ec;
      if (!o.ca_pem.empty()) {
        tls_->add_certificate_authority(asio::buffer(o.ca_pem), ec);
      } else {
        tls_->set_default_verify_paths(ec);
      }
      if (ec) return Error("websocket dial: trust store: " + ec.message());
      SSL* ssl = TlsLayer().native_handle();
      if (t.host_is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, t.host.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, t.host.c_str());
      }
      TlsLayer().set_verify_mode(asio::ssl::verify_peer);
    }
    if (o.cancel) {
      cancel_ = o.cancel;
      watch_ = cancel_->OnCancel([this] { Post([this] { Stop(); }); });
    }
    auto op = std::make_shared<Op>();
    Post([this, t, timeout = o.timeout, op] { StartDial(t, timeout, op); });
    op->Wait();
    if (!op->ec) return Ok();
    std::string why;
    if (timed_out_) {
      why = "timed out";
    } else if (aborted_) {
      why = "canceled";
    } else if (op->ec == websocket::error::upgrade_declined) {
      why = Sprintf("the server answered %u instead of switching protocols", upgrade_answer_.result_int());
    } else {
      why = op->ec.message();
    }
    return Error(Sprintf("websocket dial %s://%s%s: %s", tls_ ? "wss" : "ws", t.host_header.c_str(),
                         t.path.c_str(), why.c_str()),
                 ErrorKind::network);
  }

  Result<Message> Read() override {
    auto op = std::make_shared<Op>();
    bool posted = Post([this, op] {
      ws_->async_read(rbuf_, [this, op](beast::error_code ec, size_t) {
        if (!ec) {
          op->text = ws_->got_text();
          op->data = beast::buffers_to_string(rbuf_.data());
        } else {
          op->data = ReadError(ec);
        }
        rbuf_.consume(rbuf_.size());
        op->Finish(ec);
      });
    });
    if (!posted) return Error("websocket read: the connection is closed", ErrorKind::network);
    op->Wait();
    if (!op->ec) return Message{op->text, std::move(op->data)};
    return Error(op->data, ErrorKind::network);
  }

  Status WriteText(std::string text, std::chrono::milliseconds timeout) override {
    auto op = std::make_shared<Op>();
    op->data = std::move(text);
    if (!Post([this, op] {
          queue_.push_back(op);
          Pump();
        })) {
      return Error("websocket write: the connection is closed", ErrorKind::network);
    }
    if (!op->WaitFor(timeout)) {
      Abort();
      op->Wait();
      return Error("websocket write: timed out", ErrorKind::network);
    }
    if (op->ec) {
      if (aborted_) return Error("websocket write: the connection was closed", ErrorKind::network);
      return Error("websocket write: " + op->ec.message(), ErrorKind::network);
    }
    return Ok();
  }

  void Close(uint16_t code) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      asio::post(io_, [this, code] {
        shutdown_wanted_ = true;
        BeginClose(code);
      });
    }
    // Past this point the cancel watch cannot post any more.
    if (cancel_) cancel_->Forget(watch_);
    if (thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  Wire::Tls& TlsLayer() { return *ws_->next_layer().tls(); }

  // Runs fn on the I/O thread unless the connection is closed.
  template <class Fn>
  bool Post(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    asio::post(io_, std::forward<Fn>(fn));
    return true;
  }

  // From any thread: the socket goes, so every pending step ends with an error.
  void Abort() {
    Post([this] { Kill(); });
  }

  // (io) The dial's signal was cancelled: a dial ends at once, an open connection says
  // goodbye first.
  void Stop() {
    if (upgraded_) {
      BeginClose(1000);
    } else {
      Kill();
    }
  }

  // (io) Closes the TCP connection; the thread keeps running until Close.
  void Kill() {
    aborted_ = true;
    resolver_.cancel();
    dial_timer_.cancel();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
  }

  // (io) The closing handshake, once: the close frame goes out after any write under way,
  // the server's answer is awaited for kCloseWait at most, then the TCP connection goes.
  // A pending Read ends with it; queued writes are dropped.
  void BeginClose(uint16_t code) {
    if (closing_) {
      if (close_done_ && shutdown_wanted_) Shutdown();
      return;
    }
    closing_ = true;
    aborted_ = true;
    if (!upgraded_ || !ws_->is_open()) return EndClose();
    close_timer_.expires_after(kCloseWait);
    close_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) EndClose();
    });
    ws_->async_close(websocket::close_reason(code), [this](beast::error_code) { EndClose(); });
  }

  // (io) The handshake is over, answered or not.
  void EndClose() {
    if (close_done_) return;
    close_done_ = true;
    close_timer_.cancel();
    Kill();
    if (shutdown_wanted_) Shutdown();
  }

  // (io) The last step: once the pending handlers have run, io_.run() returns.
  void Shutdown() {
    if (down_) return;
    down_ = true;
    close_timer_.cancel();
    Kill();
    // Turning the limits off cancels the WebSocket's own idle timer, which would keep
    // the thread up to half the idle limit longer.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false});
    work_.reset();
  }

  // (io) Why a read failed, in words.
  std::string ReadError(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      peer_code.store(ws_->reason().code);
      return ClosedByPeer(ws_->reason());
    }
    if (ec == websocket::error::message_too_big) return "websocket read: message too big";
    if (ws_->next_layer().over()) return "websocket read: a message came in too many frames";
    if (ec == beast::error::timeout) return "websocket read: the server went silent";
    if (aborted_) return "websocket read: the connection was closed";
    return "websocket read: " + ec.message();
  }

  void StartDial(const Target& t, std::chrono::milliseconds timeout, const std::shared_ptr<Op>& op) {
    if (aborted_) return op->Finish(asio::error::operation_aborted);
    dial_timer_.expires_after(timeout);
    dial_timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      timed_out_ = true;
      Kill();
    });
    resolver_.async_resolve(t.host, t.port, [this, t, op](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec || aborted_) return EndDial(op, ec ? ec : asio::error::operation_aborted);
      ConnectAny(t, std::move(found), op);
    });
  }

  void ConnectAny(const Target& t, tcp::resolver::results_type found, const std::shared_ptr<Op>& op) {
    // Asio's range connect tries every address in turn; the condition stops it once
    // the dial was called off.
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    asio::async_connect(
        sock, found, [this](beast::error_code, const tcp::endpoint&) { return !aborted_; },
        [this, t, op](beast::error_code ec, const tcp::endpoint&) {
          if (ec || aborted_) return EndDial(op, ec ? ec : asio::error::operation_aborted);
          TuneSocket();
          if (tls_) {
            TlsLayer().async_handshake(asio::ssl::stream_base::client, [this, t, op](beast::error_code ec) {
              if (ec || aborted_) return EndDial(op, ec ? ec : asio::error::operation_aborted);
              Upgrade(t, op);
            });
          } else {
            Upgrade(t, op);
          }
        });
  }

  // (io) Gateway frames are small and often come in bursts (a voice join's candidates):
  // each goes out at once instead of waiting for the acknowledgement of the one before.
  // Keep-alive probes find a peer that vanished while nothing was being sent.
  void TuneSocket() {
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    int fd = sock.native_handle();
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  }

  void Upgrade(const Target& t, const std::shared_ptr<Op>& op) {
    ws_->async_handshake(upgrade_answer_, t.host_header, t.path, [this, op](beast::error_code ec) {
      if (!ec) upgraded_ = true;
      EndDial(op, ec);
    });
  }

  void EndDial(const std::shared_ptr<Op>& op, beast::error_code ec) {
    dial_timer_.cancel();
    op->Finish(ec);
  }

  void Pump() {
    if (writing_ || queue_.empty()) return;
    if (closing_) {
      // The close frame was the last thing to go out.
      for (auto& op : std::exchange(queue_, {})) op->Finish(asio::error::operation_aborted);
      return;
    }
    writing_ = true;
    std::shared_ptr<Op> op = queue_.front();
    ws_->text(true);
    ws_->async_write(asio::buffer(op->data), [this, op](beast::error_code ec, size_t) {
      queue_.pop_front();
      writing_ = false;
      op->Finish(ec);
      Pump();
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<asio::ssl::context> tls_;  // outlives the stream that uses it
  std::optional<websocket::stream<Wire>> ws_;
  tcp::resolver resolver_{io_};
  asio::steady_timer dial_timer_{io_};
  asio::steady_timer close_timer_{io_};
  websocket::response_type upgrade_answer_;  // (io)
  beast::flat_buffer rbuf_;                  // (io)
  std::deque<std::shared_ptr<Op>> queue_;    // (io) writes waiting; the front one is going out
  bool writing_ = false;                     // (io)
  bool upgraded_ = false;                    // (io) the dial succeeded
  bool closing_ = false;                     // (io) the closing handshake has begun
  bool close_done_ = false;                  // (io) ... and ended
  bool shutdown_wanted_ = false;             // (io) Close was called: the thread ends after the handshake
  bool down_ = false;                        // (io)
  // Set on the I/O thread, read by callers.
  std::atomic<bool> aborted_{false};
  std::atomic<bool> timed_out_{false};

  std::mutex mu_;
  bool closed_ = false;  // (mu_)

  CancelPtr cancel_;
  uint64_t watch_ = 0;
  std::thread thread_;  // declared last: it starts once everything else exists
};

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

Result<std::shared_ptr<Conn>> Conn::Dial(std::string_view url, const DialOptions& options) {
  Result<Target> t = ParseTarget(url);
  if (!t) return std::move(t).error();
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Socket>(t->tls, options);
  } catch (const std::exception& e) {
    return Error(std::string("websocket dial: ") + e.what());
  }
  if (Status st = impl->Dial(*t, options); !st) return std::move(st).error();
  return std::make_shared<Conn>(std::move(impl));
}

Result<Message> Conn::Read() { return impl_->Read(); }

uint16_t Conn::peer_close_code() const { return impl_->peer_code.load(); }

Status Conn::WriteText(std::string text, std::chrono::milliseconds timeout) {
  return impl_->WriteText(std::move(text), timeout);
}

void Conn::Close(uint16_t code) { impl_->Close(code); }

}  // namespace orvy::ws
