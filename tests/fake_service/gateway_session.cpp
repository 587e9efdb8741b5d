// One gateway socket of the fake service: a WebSocket on the upgraded connection,
// scripted by the tests through GatewayConn.
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "fake_service/sessions.h"

namespace orvy::fake::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

template <class Stream>
class GatewaySession : public std::enable_shared_from_this<GatewaySession<Stream>> {
 public:
  GatewaySession(Stream stream, Request recorded, std::shared_ptr<FakeService::State> state)
      : ws_(std::move(stream)), upgrade_(std::move(recorded)), state_(std::move(state)) {}

  // What the tests hold: posts every call onto the service thread.
  class Conn : public GatewayConn {
   public:
    Conn(std::weak_ptr<GatewaySession> s, std::shared_ptr<FakeService::State> state, Request upgrade)
        : s_(std::move(s)), state_(std::move(state)), upgrade_(std::move(upgrade)) {}
    void Send(std::string text) override {
      Run([text = std::move(text)](GatewaySession& s) mutable { s.Queue(std::move(text), false); });
    }
    void SendBinary(std::string bytes) override {
      Run([bytes = std::move(bytes)](GatewaySession& s) mutable { s.Queue(std::move(bytes), true); });
    }
    void Close(uint16_t code, std::string reason) override {
      Run([code, reason = std::move(reason)](GatewaySession& s) { s.CloseWith(code, reason); });
    }
    void Drop() override {
      Run([](GatewaySession& s) { s.DropTcp(); });
    }
    const Request& upgrade() const override { return upgrade_; }

   private:
    void Run(std::function<void(GatewaySession&)> fn) {
      state_->Post([w = s_, fn = std::move(fn)] {
        if (auto s = w.lock()) fn(*s);
      });
    }
    std::weak_ptr<GatewaySession> s_;
    std::shared_ptr<FakeService::State> state_;
    const Request upgrade_;
  };

  void Start(UpgradeRequest upgrade) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(64 << 20);
    conn_ = std::make_shared<Conn>(this->weak_from_this(), state_, upgrade_);
    ws_.async_accept(upgrade, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open_ = true;
      self->state_->AddGateway(self->conn_);
      if (auto hook = self->state_->Hooks().on_open) hook(self->conn_);
      self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->End();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->state_->RecordGatewayMessage(text);
      if (auto hook = self->state_->Hooks().on_message) hook(self->conn_, text);
      self->Read();
    });
  }

  void End() {
    if (!open_) return;
    open_ = false;
    if (auto hook = state_->Hooks().on_end) hook(conn_);
    conn_.reset();  // breaks the session <-> conn cycle
  }

  void Queue(std::string text, bool binary) {
    if (!open_ || closing_) return;
    out_.push_back({std::move(text), false, 0, {}, binary});
    Pump();
  }

  void CloseWith(uint16_t code, std::string reason) {
    if (!open_ || closing_) return;
    closing_ = true;
    out_.push_back({{}, true, code, std::move(reason), false});
    Pump();
  }

  void DropTcp() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  void Pump() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    Out& next = out_.front();
    auto done = [self = this->shared_from_this()](beast::error_code ec, auto&&...) {
      self->writing_ = false;
      self->out_.pop_front();
      if (ec) return;
      self->Pump();
    };
    if (next.close) {
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(next.code), next.reason), done);
    } else {
      ws_.binary(next.binary);
      ws_.async_write(asio::buffer(next.text), done);
    }
  }

  struct Out {
    std::string text;
    bool close;
    uint16_t code;
    std::string reason;
    bool binary;
  };

  websocket::stream<Stream> ws_;
  Request upgrade_;
  std::shared_ptr<FakeService::State> state_;
  std::shared_ptr<Conn> conn_;
  beast::flat_buffer buffer_;
  std::deque<Out> out_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace

template <class Stream>
void ServeGateway(Stream stream, UpgradeRequest upgrade, Request recorded, std::shared_ptr<FakeService::State> state) {
  auto s = std::make_shared<GatewaySession<Stream>>(std::move(stream), std::move(recorded), std::move(state));
  s->Start(std::move(upgrade));
}

template void ServeGateway<PlainStream>(PlainStream, UpgradeRequest, Request, std::shared_ptr<FakeService::State>);
template void ServeGateway<TlsStream>(TlsStream, UpgradeRequest, Request, std::shared_ptr<FakeService::State>);

}  // namespace orvy::fake::detail
