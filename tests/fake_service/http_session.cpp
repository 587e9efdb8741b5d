// One HTTP connection of the fake service, plain or TLS.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fake_service/answers.h"
#include "fake_service/sessions.h"

namespace orvy::fake::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// The answer when no route matches or the matching route has no handler.
Response NotFound() {
  Response r;
  r.status = 404;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"code":"not_found","message":"not found"})";
  return r;
}

// Runs one connection as a chain of asynchronous steps: head, body, answer, then the next head.
// Each pending step holds a shared_ptr to the session, so a step that returns without starting
// another lets the session and its socket go. One request is handled at a time, which is why the
// members below can be reused without a lock.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream stream, std::shared_ptr<FakeService::State> state)
      : stream_(std::move(stream)), timer_(stream_.get_executor()), state_(std::move(state)) {}

  // Needs an object already owned by a shared_ptr, since shared_from_this throws otherwise; the
  // constructor could not do this work.
  void Start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // A failed handshake starts no read, so the session ends there with nothing recorded.
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->ReadHead();
                              });
    } else {
      ReadHead();
    }
  }

 private:
  // The TCP layer under either stream type. Closing through it skips the TLS shutdown exchange.
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  void ReadHead() {
    // A Beast parser takes a single message, so each request gets a new one. buffer_ stays,
    // because it may already hold the start of the next request.
    parser_.emplace();
    // Without this, Beast's default limit would refuse large uploads.
    parser_->body_limit(boost::none);
    parser_->header_limit(1 << 20);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    // Also the normal end: a client that closes between requests arrives here as an error.
    if (ec) return;
    auto& msg = parser_->get();
    head_ = {};
    head_.method = std::string(msg.method_string());
    head_.target = std::string(msg.target());
    for (const auto& f : msg) head_.headers.push_back({std::string(f.name_string()), std::string(f.value())});

    // Only an upgrade on the gateway path leaves HTTP; on another path it is matched against the
    // routes like any request.
    if (beast::websocket::is_upgrade(msg) && head_.path() == state_->options.gateway_path) {
      // The upgrade has no body; the rest of the socket belongs to the gateway.
      bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->state_->Record(self->head_);
        // The stream moves out, so this session must not touch it again; it is destroyed once this
        // handler is done.
        ServeGateway(std::move(self->stream_), self->parser_->release(), self->head_, self->state_);
      });
      return;
    }

    // Chosen from the head alone, because the route decides how the body is read, if at all.
    route_ = state_->Match(head_.method, head_.path());
    if (route_ && route_->read_nothing) {
      state_->Record(head_);
      // No read is pending from here on, so the reference handed to Park is the only one that can
      // keep the socket open.
      state_->Park(this->shared_from_this());
      return;
    }
    if (route_ && route_->count_body) {
      if (auto length = parser_->content_length()) {
        // A body of known length is read straight off the stream, in large pieces.
        keep_alive_ = parser_->get().keep_alive();
        // Reading the head may have pulled in part of the body. With a length of 5000 and 1200
        // bytes buffered, have is 1200 and 3800 remain; anything buffered past the length belongs
        // to the next request and stays.
        size_t have = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), *length));
        buffer_.consume(have);
        head_.body_size = have;
        remaining_ = *length - have;
        CountRaw();
        return;
      }
      // A body without a length, such as a chunked one, still needs a parser to find its end.
      // Beast allows the change of body type only while no body has been parsed, which holds after
      // reading just the head.
      counter_.emplace(std::move(*parser_));
      counter_->body_limit(boost::none);
      CountBody();
      return;
    }
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void CountRaw() {
    if (remaining_ == 0) {
      Answer();
      return;
    }
    chunk_.resize(1 << 20);
    // Never asks for more than the body still has, or bytes of the next request would be
    // swallowed.
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), remaining_));
    stream_.async_read_some(asio::buffer(chunk_.data(), want),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return;
                              self->head_.body_size += n;
                              self->remaining_ -= n;
                              self->CountRaw();
                            });
  }

  // Reads the body piece by piece into one small buffer, keeping only its size.
  void CountBody() {
    chunk_.resize(256 << 10);
    auto& body = counter_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    bhttp::async_read(stream_, buffer_, *counter_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      auto& b = self->counter_->get().body();
      // Beast leaves in b.size the space it did not fill: 62144 left of 262144 means 200000 bytes
      // arrived.
      self->head_.body_size += self->chunk_.size() - b.size;
      // need_buffer only says that the chunk is full; the next round offers it again from its
      // start.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return;
      if (!self->counter_->is_done()) {
        self->CountBody();
        return;
      }
      self->keep_alive_ = self->counter_->get().keep_alive();
      self->counter_.reset();
      self->Answer();
    });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return;
    head_.body = std::move(parser_->get().body());
    head_.body_size = head_.body.size();
    keep_alive_ = parser_->get().keep_alive();
    Answer();
  }

  void Answer() {
    // Recorded before the handler runs and before any delay, so a test can see the request while
    // its answer is still held back.
    state_->Record(head_);
    Response r = route_ && route_->handler ? route_->handler(head_) : NotFound();
    if (r.delay.count() > 0) {
      timer_.expires_after(r.delay);
      // The lambda is mutable so that r can be moved on to Act; a const capture would be copied.
      timer_.async_wait([self = this->shared_from_this(), r = std::move(r)](beast::error_code ec) mutable {
        if (!ec) self->Act(std::move(r));
      });
      return;
    }
    Act(std::move(r));
  }

  void Act(Response r) {
    if (r.kind == Response::Kind::reset) {
      beast::error_code ignored;
      // Linger with a zero timeout makes close send a reset instead of an orderly end.
      tcp().socket().set_option(asio::socket_base::linger(true, 0), ignored);
      tcp().socket().close(ignored);
      return;
    }
    if (r.kind == Response::Kind::close) {
      beast::error_code ignored;
      tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      tcp().socket().close(ignored);
      return;
    }
    if (r.kind == Response::Kind::cut) {
      // Written by hand: a serializer would not send less than it announced.
      auto raw = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(r.status) + " Cut\r\n");
      for (const auto& h : r.headers) *raw += h.name + ": " + h.value + "\r\n";
      *raw += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      *raw += r.body.substr(0, r.body.size() / 2);
      asio::async_write(stream_, asio::buffer(*raw), [self = this->shared_from_this(), raw](beast::error_code, size_t) {
        self->Act(ReadThenClose());
      });
      return;
    }
    // The test for zero also protects Trickle, where a piece of 0 bytes would never advance.
    if (r.trickle > 0) {
      // Written by hand too: the body goes out piece by piece after the head.
      auto head = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(r.status) + " Slow\r\n");
      for (const auto& h : r.headers) *head += h.name + ": " + h.value + "\r\n";
      *head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      // With a 10 byte body and pieces of 4, the first 4 leave with the head, then 4 and 2 follow,
      // each after a gap. Otherwise the head goes alone.
      size_t sent = r.trickle_first_at_once ? std::min(r.trickle, r.body.size()) : 0;
      *head += r.body.substr(0, sent);
      auto body = std::make_shared<std::string>(std::move(r.body));
      asio::async_write(stream_, asio::buffer(*head),
                        [self = this->shared_from_this(), head, body, sent, piece = r.trickle,
                         gap = r.trickle_gap](beast::error_code ec, size_t) {
                          if (!ec) self->Trickle(body, sent, piece, gap);
                        });
      return;
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(r.status));
    // insert keeps repeated headers, where set would leave only the last one.
    for (const auto& h : r.headers) res->insert(h.name, h.value);
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive_);
    // Derives the length header from the body, so it must follow the body's assignment.
    res->prepare_payload();
    bhttp::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return;
      if (!self->keep_alive_) {
        beast::error_code ignored;
        // Ends only the sending side: the client reads the whole answer and then sees the end of
        // the stream.
        self->tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        return;
      }
      self->ReadHead();
    });
  }

  void Trickle(std::shared_ptr<std::string> body, size_t at, size_t piece, std::chrono::milliseconds gap) {
    if (at >= body->size()) {
      if (keep_alive_) return ReadHead();
      beast::error_code ignored;
      tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      return;
    }
    // The timer is free again here: a delay set in Answer has run out before Act is called.
    timer_.expires_after(gap);
    timer_.async_wait([self = this->shared_from_this(), body, at, piece, gap](beast::error_code ec) {
      if (ec) return;
      size_t n = std::min(piece, body->size() - at);
      asio::async_write(self->stream_, asio::buffer(body->data() + at, n),
                        [self, body, at, n, piece, gap](beast::error_code ec, size_t) {
                          if (!ec) self->Trickle(body, at + n, piece, gap);
                        });
    });
  }

  // Declared before timer_, whose construction takes the executor from this stream.
  Stream stream_;
  asio::steady_timer timer_;
  std::shared_ptr<FakeService::State> state_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> counter_;
  std::vector<char> chunk_;  // sized when a body is counted
  uint64_t remaining_ = 0;   // of a counted body of known length
  Request head_;
  std::optional<FakeService::State::RouteEntry> route_;
  bool keep_alive_ = true;
};

}  // namespace

void ServeConnection(asio::ip::tcp::socket socket, std::shared_ptr<FakeService::State> state,
                     asio::ssl::context* tls) {
  // Counted before the handshake, so a client that then rejects the certificate still counts.
  state->CountConnection();
  if (tls) {
    // Nothing here keeps the session; the operation begun by Start holds it from then on.
    std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls), std::move(state))->Start();
  } else {
    std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), std::move(state))->Start();
  }
}

}  // namespace orvy::fake::detail
