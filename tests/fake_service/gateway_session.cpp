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

// Runs one gateway socket on the service thread, which is why its fields need no lock. The handler
// of each pending operation holds a shared pointer, and that is what keeps the session alive.
template <class Stream>
class GatewaySession : public std::enable_shared_from_this<GatewaySession<Stream>> {
 public:
  GatewaySession(Stream stream, Request recorded, std::shared_ptr<FakeService::State> state)
      : ws_(std::move(stream)), upgrade_(std::move(recorded)), state_(std::move(state)) {}

  // What the tests hold: posts every call onto the service thread.
  class Conn : public GatewayConn {
   public:
    // Holds the session weakly, so a test that keeps the Conn doesn't keep the socket open, and
    // has its own copy of the request, so upgrade() works after the session is gone.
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
    void SendFragments(std::string text, size_t pieces) override {
      Run([text = std::move(text), pieces](GatewaySession& s) mutable { s.QueueFragments(std::move(text), pieces); });
    }
    void SendEndlessFragments() override {
      Run([](GatewaySession& s) { s.QueueEndless(); });
    }
    void Silence() override {
      Run([](GatewaySession& s) { s.GoSilent(); });
    }
    const Request& upgrade() const override { return upgrade_; }

   private:
    // The session is looked up when the task runs, not when it is posted, so a call made just
    // before the socket ended does nothing.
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
    // The service neither pings nor gives up on a quiet client; only handshakes are limited, to 30
    // seconds.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Accepts messages of up to 64 MiB (64 << 20 = 67,108,864 bytes).
    ws_.read_message_max(64 << 20);
    // The client's close is recorded as it arrives, before the answer goes back: a client
    // that saw the answer knows the service has it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) RecordClose(websocket::close_code::no_status);
    });
    // Made here and not in the constructor, because weak_from_this is empty until a shared pointer
    // owns the session.
    conn_ = std::make_shared<Conn>(this->weak_from_this(), state_, upgrade_);
    ws_.async_accept(upgrade, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open_ = true;
      // The number must be known before the first read, since a close arriving during a read is
      // recorded under it.
      self->number_ = self->state_->AddGateway(self->conn_);
      if (auto hook = self->state_->Hooks().on_open) hook(self->conn_);
      self->Read();
    });
  }

 private:
  struct Out {
    enum class Kind { text, binary, close, endless };
    Kind kind = Kind::text;
    std::vector<std::string> parts;  // text, binary: one frame each
    size_t next = 0;                 // the part going out
    uint16_t code = 0;               // close
    std::string reason;
  };

  // One read is pending at a time; the next starts after the hook has returned, so messages are
  // recorded and handled in order.
  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      // The cancelled read of a silenced socket ends here without End, so no close is recorded and
      // on_end isn't called.
      if (self->silent_) return;
      if (ec) {
        self->End();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Without this the next message would be appended to this one.
      self->buffer_.consume(self->buffer_.size());
      self->state_->RecordGatewayMessage(text);
      if (auto hook = self->state_->Hooks().on_message) hook(self->conn_, text);
      self->Read();
    });
  }

  // The status of the client's close frame, whoever began the closing handshake;
  // `otherwise` when it had none.
  void RecordClose(uint16_t otherwise) {
    // The first record wins: when a close frame was seen, the 1006 that End passes later is
    // ignored.
    if (close_recorded_) return;
    close_recorded_ = true;
    uint16_t code = ws_.reason().code;
    state_->RecordGatewayClose(number_, code != websocket::close_code::none ? code : otherwise);
  }

  void End() {
    // Lets on_end run at most once, and only for a socket whose handshake succeeded.
    if (!open_) return;
    open_ = false;
    RecordClose(websocket::close_code::abnormal);
    if (auto hook = state_->Hooks().on_end) hook(conn_);
    conn_.reset();  // breaks the session <-> conn cycle
  }

  void Queue(std::string text, bool binary) {
    Out out;
    out.kind = binary ? Out::Kind::binary : Out::Kind::text;
    out.parts = {std::move(text)};
    Add(std::move(out));
  }

  void QueueFragments(std::string text, size_t pieces) {
    Out out;
    out.kind = Out::Kind::text;
    pieces = std::max<size_t>(pieces, 1);
    for (size_t i = 0; i < pieces; ++i) {
      // Cuts at size * i / pieces, so rounding never loses a byte: 10 bytes in 3 pieces are cut at
      // 3 and 6, giving 3, 3 and 4. With more pieces than bytes some frames are empty.
      out.parts.push_back(text.substr(text.size() * i / pieces, text.size() * (i + 1) / pieces - text.size() * i / pieces));
    }
    Add(std::move(out));
  }

  void QueueEndless() {
    Out out;
    out.kind = Out::Kind::endless;
    Add(std::move(out));
  }

  void CloseWith(uint16_t code, std::string reason) {
    if (!open_ || closing_) return;
    // Set when the close is queued, not when it is sent: messages queued earlier still go out
    // first, later ones are refused.
    closing_ = true;
    Out out;
    out.kind = Out::Kind::close;
    out.code = code;
    out.reason = std::move(reason);
    out_.push_back(std::move(out));
    Pump();
  }

  void Add(Out out) {
    if (!open_ || closing_ || silent_) return;
    out_.push_back(std::move(out));
    Pump();
  }

  // The pending read is called off, so nothing more is read; the session is kept so
  // that its TCP connection stays open.
  void GoSilent() {
    if (!open_ || silent_) return;
    // Must come before the cancel, since the read's handler checks it. Parking comes first as
    // well, because that handler may hold the last reference to the session.
    silent_ = true;
    out_.clear();
    state_->Park(this->shared_from_this());
    beast::get_lowest_layer(ws_).cancel();
  }

  // Leaves `open_` alone: the pending read fails, and its handler calls End, which records 1006
  // unless a close frame came before.
  void DropTcp() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  void Pump() {
    // Beast allows one write at a time on a stream, so a call during a write returns here and the
    // handler of that write pumps again.
    if (writing_ || out_.empty() || silent_) return;
    writing_ = true;
    Out& next = out_.front();
    // A message goes out in its parts, one frame each; the last part ends it.
    auto done = [self = this->shared_from_this()](beast::error_code ec, auto&&...) {
      self->writing_ = false;
      // After a failed write nothing more is sent; the read side reports the end. The queue can
      // also be empty because GoSilent cleared it.
      if (ec || self->out_.empty()) return;
      Out& sent = self->out_.front();
      // A message of two parts stays in front after the first and leaves after the second; a close
      // has no parts and leaves at once. An endless message never leaves, so whatever is queued
      // behind it is never sent.
      if (sent.kind != Out::Kind::endless && ++sent.next >= sent.parts.size()) self->out_.pop_front();
      self->Pump();
    };
    switch (next.kind) {
      case Out::Kind::close:
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(next.code), next.reason), done);
        break;
      case Out::Kind::endless:
        ws_.binary(false);
        // An empty piece without the final flag: the first opens a text message, and each later
        // one continues it.
        ws_.async_write_some(false, asio::const_buffer(), done);
        break;
      default:
        ws_.binary(next.kind == Out::Kind::binary);
        // The final flag is set on the last part only: of three parts, when `next` is 2.
        ws_.async_write_some(next.next + 1 == next.parts.size(), asio::buffer(next.parts[next.next]), done);
        break;
    }
  }

  websocket::stream<Stream> ws_;
  Request upgrade_;
  std::shared_ptr<FakeService::State> state_;
  std::shared_ptr<Conn> conn_;
  beast::flat_buffer buffer_;
  std::deque<Out> out_;
  size_t number_ = 0;  // among the service's gateway sockets
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool silent_ = false;
  bool close_recorded_ = false;
};

}  // namespace

template <class Stream>
void ServeGateway(Stream stream, UpgradeRequest upgrade, Request recorded, std::shared_ptr<FakeService::State> state) {
  // The local pointer ends with this function; from then on the handler of the pending accept
  // keeps the session.
  auto s = std::make_shared<GatewaySession<Stream>>(std::move(stream), std::move(recorded), std::move(state));
  s->Start(std::move(upgrade));
}

// The template's body is in this source file, so each stream type used elsewhere needs its
// instantiation here to link.
template void ServeGateway<PlainStream>(PlainStream, UpgradeRequest, Request, std::shared_ptr<FakeService::State>);
template void ServeGateway<TlsStream>(TlsStream, UpgradeRequest, Request, std::shared_ptr<FakeService::State>);

}  // namespace orvy::fake::detail
