// The loopback listener of a browser step, on Beast. Beast and Asio stay in this file.
//
// Threads: the io thread alone runs every handler and touches the acceptor, the sessions and
// `closing`; Shutdown only posts to it and joins it.
#include "shell/signin/browser_step.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/http.h"

namespace orvy::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadHeader = std::chrono::seconds(10);
constexpr auto kGrace = std::chrono::seconds(2);
// Connections open at once. Any local user can connect; the browser's one request comes in
// right after its connection, so when full the longest-waiting connection that has not yet
// sent its request makes room.
constexpr size_t kMostOpen = 16;

using Response = http::response<http::string_body>;

Response FromPlatform(const platform::HttpResponse& r) {
  Response out{static_cast<http::status>(r.status), 11};
  for (const auto& [name, value] : r.headers.fields()) out.set(name, value);
  out.body() = r.body;
  return out;
}

// The first value of `key`, form-decoded; nothing when absent.
std::optional<std::string> First(const urls::url_view& u, std::string_view key) {
  for (auto p : u.params(urls::encoding_opts(/*space_as_plus=*/true))) {
    if (p.key == key) return p.has_value ? p.value : std::string();
  }
  return std::nullopt;
}

}  // namespace

struct LoopbackListener::Impl {
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, Impl* owner) : stream(std::move(s)), impl(owner) { ++impl->open; }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    Response response;
    Impl* impl;  // outlives the session: the io thread is joined before Impl goes
    bool closed = false;
    bool answering = false;  // its request was read

    void Start() {
      stream.expires_after(kReadHeader);
      http::async_read_header(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->answering = true;
        self->response = self->impl->Answer(self->parser.get());
        self->response.keep_alive(false);
        self->response.prepare_payload();
        http::async_write(self->stream, self->response,
                          [self](beast::error_code, size_t) { self->Close(); });
      });
    }
    void Close() {
      if (std::exchange(closed, true)) return;
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.close();
      if (--impl->open == 0 && impl->closing) impl->grace.cancel();
    }
  };

  Options options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;
  std::once_flag shut;
  // io thread only:
  bool closing = false;
  size_t open = 0;  // sessions not yet closed
  asio::steady_timer grace{io};
  std::vector<std::weak_ptr<Session>> sessions;

  Response Answer(const http::request<http::empty_body>& req) {
    auto u = urls::parse_origin_form(std::string_view(req.target().data(), req.target().size()));
    std::optional<std::string> state;
    if (u && u->path() == "/") state = First(*u, "state");
    if (!state || *state != options.state) return FromPlatform(platform::HttpError(404, "404 page not found"));
    std::string code = First(*u, "code").value_or("");
    Response r{http::status::ok, 11};
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    r.set("Referrer-Policy", "no-referrer");
    r.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    r.body() = BrowserPage(options.kind, options.language ? options.language() : "", !code.empty());
    options.signal->Offer(std::move(code));
    return r;
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed
      std::erase_if(sessions, [](const std::weak_ptr<Session>& w) {
        auto s = w.lock();
        return !s || s->closed;
      });
      if (open >= kMostOpen) {
        for (auto& w : sessions) {
          auto idle = w.lock();
          if (idle && !idle->answering) {
            idle->Close();
            break;
          }
        }
      }
      if (open >= kMostOpen) {
        // Every one is being answered: this one waits for nothing.
        beast::error_code ignored;
        socket.close(ignored);
        return Accept();
      }
      auto s = std::make_shared<Session>(std::move(socket), this);
      sessions.push_back(s);
      s->Start();
      Accept();
    });
  }

  // The listening socket goes at once; connections still open after the grace are cut.
  void Close() {
    closing = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    if (open == 0) return;
    grace.expires_after(kGrace);
    grace.async_wait([this](beast::error_code ec) {
      if (ec) return;  // the last one closed in time
      for (auto& w : sessions) {
        if (auto s = w.lock()) s->Close();
      }
    });
  }
};

Result<std::shared_ptr<LoopbackListener>> LoopbackListener::Open(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  beast::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (impl->acceptor.open(at.protocol(), ec); ec) return Error(ec.message());
  if (impl->acceptor.bind(at, ec); ec) return Error(ec.message());
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return Error(ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Error(ec.message());
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::shared_ptr<LoopbackListener>(new LoopbackListener(std::move(impl)));
}

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackListener::~LoopbackListener() { Shutdown(); }

uint16_t LoopbackListener::port() const { return impl_->port; }

std::string LoopbackListener::redirect() const { return Sprintf("http://127.0.0.1:%d", static_cast<int>(impl_->port)); }

void LoopbackListener::Shutdown() {
  std::call_once(impl_->shut, [this] {
    Impl* impl = impl_.get();
    asio::post(impl->io, [impl] { impl->Close(); });
    impl->thread.join();
  });
}

}  // namespace orvy::shell
