/*
 * Runs a local HTTP and gateway server for tests on a thread of its own. The constructor binds a
 * free port and starts accepting; each accepted socket goes to ServeConnection together with the
 * shared State, where routes and hooks are looked up and traffic is recorded. Tests register
 * routes and read the records from their own threads, so that data sits under `mu`, and `cv` wakes
 * the WaitFor calls. Work meant for the service thread enters through Post and PostAfter, which
 * refuse it once the destructor has set `stopped`.
 */
#include "fake_service/fake_service.h"

#include <strings.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "fake_service/sessions.h"
#include "fake_service/state.h"
#include "fake_service/test_cert.h"

namespace orvy::fake {

namespace asio = boost::asio;

// --- Request

std::string Request::path() const { return target.substr(0, target.find('?')); }

std::string Request::query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// The sizes are compared first, so "Host" can't match "Hostname" and strncasecmp never runs past
// either name. The pointer leads into this request's own headers and dies with them.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return &h.value;
  }
  return nullptr;
}

// --- State

std::optional<FakeService::State::RouteEntry> FakeService::State::Match(const std::string& method,
                                                                       const std::string& path) const {
  std::lock_guard lock(mu);
  // Searched from the newest entry back, so a test can override an earlier route. The entry is
  // returned as a copy and stays usable after the lock is gone.
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    const std::string& p = it->path;
    bool hit = !p.empty() && p.back() == '*' ? path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0 &&
                                                   path.size() >= p.size() - 1
                                             : path == p;
    if (hit) return *it;
  }
  return std::nullopt;
}

void FakeService::State::Record(Request r) {
  {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }
  // Wakes all waiters, because one condition variable serves waits for requests, sockets, messages
  // and closes, each with its own condition.
  cv.notify_all();
}

void FakeService::State::CountConnection() {
  std::lock_guard lock(mu);
  ++connections;
}

// The returned index names the socket in both lists, which grow together under one lock. The close
// slot starts empty, meaning that the socket has not ended.
size_t FakeService::State::AddGateway(std::shared_ptr<GatewayConn> conn) {
  size_t n = 0;
  {
    std::lock_guard lock(mu);
    n = gateways.size();
    gateways.push_back(std::move(conn));
    gateway_closes.emplace_back();
  }
  cv.notify_all();
  return n;
}

void FakeService::State::RecordGatewayClose(size_t n, uint16_t code) {
  {
    std::lock_guard lock(mu);
    if (n < gateway_closes.size()) gateway_closes[n] = code;
  }
  cv.notify_all();
}

void FakeService::State::RecordGatewayMessage(std::string text) {
  {
    std::lock_guard lock(mu);
    gateway_messages.push_back(std::move(text));
  }
  cv.notify_all();
}

// Hands out a copy, so that a hook runs without `mu` held and may itself call the service's
// methods.
GatewayHooks FakeService::State::Hooks() const {
  std::lock_guard lock(mu);
  return hooks;
}

void FakeService::State::Park(std::shared_ptr<void> session) {
  std::lock_guard lock(mu);
  parked.push_back(std::move(session));
}

// The lock is held across the stopped check and the post, so the destructor can't set `stopped`
// between them. `post` refers to the io_context, which a State kept alive by a GatewayConn can
// outlive.
bool FakeService::State::Post(std::function<void()> fn) {
  std::lock_guard lock(post_mu);
  if (stopped) return false;
  post(std::move(fn));
  return true;
}

bool FakeService::State::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(post_mu);
  if (stopped) return false;
  post_after(delay, std::move(fn));
  return true;
}

// --- FakeService

struct FakeService::Impl {
  std::shared_ptr<State> state;
  asio::io_context io;
  // Keeps io.run() from returning when nothing is pending, for instance after an accept error has
  // ended the accept chain.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::ssl::context> tls;
  asio::ip::tcp::acceptor acceptor{io};
  std::string ca_pem;
  uint16_t port = 0;
  std::thread thread;

  // Takes one connection and then arms itself again; an error ends the chain, and no further
  // connection is accepted.
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      detail::ServeConnection(std::move(socket), state, tls ? &*tls : nullptr);
      Accept();
    });
  }
};

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.state = std::make_shared<State>(std::move(options));
  m.state->post = [&io = m.io](std::function<void()> fn) { asio::post(io, std::move(fn)); };
  m.state->post_after = [&io = m.io](std::chrono::milliseconds delay, std::function<void()> fn) {
    // The handler holds the timer it waits on; without that the timer would die at the end of this
    // function and cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  };
  if (m.state->options.tls) {
    TestCertificate cert = MakeTestCertificate(m.state->options.tls_host);
    m.tls.emplace(asio::ssl::context::tls_server);
    m.tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    m.tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    m.ca_pem = cert.cert_pem;
  }
  // Port 0 lets the system pick a free port, which is read back after the bind, so several
  // services can run side by side.
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(at.protocol());
  m.acceptor.bind(at);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  m.Accept();
  // Started last, when the state, TLS context and listening socket are complete; a client can
  // connect as soon as the constructor returns.
  m.thread = std::thread([&io = m.io] { io.run(); });
}

FakeService::~FakeService() {
  Impl& m = *impl_;
  {
    // Once this lock is released, no call from another thread can reach the io_context through
    // Post or PostAfter.
    std::lock_guard lock(m.state->post_mu);
    m.state->stopped = true;
  }
  // Handlers still queued are not run, and after the join none is running, so the rest of the
  // teardown has the sessions to itself.
  m.io.stop();
  m.thread.join();
  boost::system::error_code ignored;
  m.acceptor.close(ignored);
  std::vector<std::shared_ptr<void>> parked;
  {
    std::lock_guard lock(m.state->mu);
    // Swapped out so that the parked sessions are destroyed without `mu` held, yet before their
    // io_context goes.
    parked.swap(m.state->parked);
    // Each GatewayConn holds the State and the State holds each of them; clearing the list breaks
    // that cycle.
    m.state->gateways.clear();
    m.state->hooks = {};
  }
  parked.clear();
  // The io_context goes with the rest of impl_, taking the sessions of its pending
  // handlers with it while it still exists.
}

std::string FakeService::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

uint16_t FakeService::port() const { return impl_->port; }

const std::string& FakeService::ca_pem() const { return impl_->ca_pem; }

void FakeService::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->routes.push_back({std::move(method), std::move(path), std::move(handler), false});
}

void FakeService::RouteReadNothing(std::string method, std::string path) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->routes.push_back({std::move(method), std::move(path), nullptr, true});
}

void FakeService::RouteCountBody(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->routes.push_back({std::move(method), std::move(path), std::move(handler), false, true});
}

// Open sockets are affected too, since a session fetches the hooks anew at each event.
void FakeService::SetGatewayHooks(GatewayHooks hooks) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->hooks = std::move(hooks);
}

void FakeService::ScriptGateway(GatewayScript script) {
  SetGatewayHooks(ScriptHooks(std::move(script), impl_->state));
}

std::shared_ptr<GatewayConn> FakeService::WaitForGateway(size_t n, std::chrono::milliseconds timeout) {
  State& s = *impl_->state;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return s.gateways.size() > n; })) return nullptr;
  return s.gateways[n];
}

std::optional<uint16_t> FakeService::WaitForGatewayClose(size_t n, std::chrono::milliseconds timeout) {
  State& s = *impl_->state;
  std::unique_lock lock(s.mu);
  // The slot appears when the socket opens and is filled when its close is recorded, so both must
  // hold; the size is tested first to keep the index in range.
  if (!s.cv.wait_for(lock, timeout, [&] { return s.gateway_closes.size() > n && s.gateway_closes[n]; })) {
    return std::nullopt;
  }
  return s.gateway_closes[n];
}

std::vector<std::string> FakeService::GatewayMessages() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->gateway_messages;
}

std::optional<std::string> FakeService::WaitForGatewayMessage(size_t n, std::chrono::milliseconds timeout) {
  State& s = *impl_->state;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return s.gateway_messages.size() > n; })) return std::nullopt;
  return s.gateway_messages[n];
}

std::vector<Request> FakeService::Requests() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->requests;
}

// Counts from the last ClearRequests: after a clear, the next request recorded is number 0 again.
std::optional<Request> FakeService::WaitForRequest(size_t n, std::chrono::milliseconds timeout) {
  State& s = *impl_->state;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return s.requests.size() > n; })) return std::nullopt;
  return s.requests[n];
}

void FakeService::ClearRequests() {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->requests.clear();
}

size_t FakeService::Connections() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->connections;
}

}  // namespace orvy::fake
