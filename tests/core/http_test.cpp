// The transport on its own, against the fake service: what goes on the wire, the
// answer cap, the two kinds of failure, cancellation, reuse and TLS trust.
#include "core/http.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "fake_service/answers.h"
#include "fake_service/fake_service.h"

namespace orvy::http {
namespace {

using namespace std::chrono_literals;

Response MustDo(Client& c, const Request& r) {
  Result<Response> got = c.Do(r);
  if (!got.ok()) ADD_FAILURE() << got.error().text();
  return got.ok() ? std::move(got).value() : Response{};
}

TEST(HttpClient, SendsOnlyWhatItIsGiven) {
  fake::FakeService svc;
  svc.Route("*", "/echo/*", [](const fake::Request&) { return fake::Json(200, "{}"); });
  Client c({});
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_length;  // "" means no Content-Length header
  };
  const Case cases[] = {
      {"GET", std::nullopt, ""},
      {"DELETE", std::nullopt, ""},
      {"POST", std::nullopt, "0"},
      {"PUT", std::nullopt, "0"},
      {"PATCH", std::nullopt, "0"},
      {"POST", std::string("{\"a\":1}"), "7"},
      {"DELETE", std::string("{}"), "2"},
      {"PUT", std::string(2 << 20, 'x'), std::to_string(2 << 20)},  // big enough for curl's Expect
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.method + " " + k.want_length);
    Request r;
    r.method = k.method;
    r.url = svc.url() + "/echo/../echo/./x%2Fy?q=%2E";
    r.body = k.body;
    Response a = MustDo(c, r);
    EXPECT_EQ(a.status, 200);
    auto got = svc.WaitForRequest(i);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, k.method);
    EXPECT_EQ(got->target, "/echo/../echo/./x%2Fy?q=%2E");  // as given, not squashed
    EXPECT_EQ(got->header("Content-Type"), nullptr);
    EXPECT_EQ(got->header("Expect"), nullptr);
    EXPECT_EQ(got->header("Accept"), nullptr);
    EXPECT_EQ(got->header("Transfer-Encoding"), nullptr);
    const std::string* len = got->header("Content-Length");
    EXPECT_EQ(len ? *len : "", k.want_length);
    EXPECT_EQ(got->body, k.body.value_or(""));
  }
}

TEST(HttpClient, StreamsABodyWithItsExactLength) {
  fake::FakeService svc;
  svc.Route("POST", "/up", [](const fake::Request& r) { return fake::Json(200, std::to_string(r.body.size())); });
  Client c({});
  std::string sent;
  int chunk = 0;
  Request r;
  r.method = "POST";
  r.url = svc.url() + "/up";
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.length = 3 * 100000;
  r.read = [&](std::span<char> buf) -> Result<size_t> {
    if (chunk == 3) return size_t(0);
    size_t n = std::min(buf.size(), size_t(100000) - sent.size() % 100000);
    std::fill_n(buf.data(), n, char('a' + chunk));
    sent.append(buf.data(), n);
    if (sent.size() % 100000 == 0) ++chunk;
    return n;
  };
  Response a = MustDo(c, r);
  EXPECT_EQ(a.body, "300000");
  auto got = svc.WaitForRequest(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->header("Content-Length"), "300000");
  EXPECT_EQ(got->body, sent);
}

// A streamed body whose reader fails, or ends before its announced length, ends the
// exchange instead of leaving the server waiting for the rest.
TEST(HttpClient, AStreamedBodyThatFailsOrEndsEarlyEndsTheExchange) {
  struct Case {
    std::string name;
    std::function<Result<size_t>(std::span<char>, int call)> read;
    std::string want;
  };
  const Case cases[] = {
      {"the reader's error, as it is", [](std::span<char>, int) -> Result<size_t> { return Error("a.bin: file shrank"); },
       "a.bin: file shrank"},
      {"one byte of ten",
       [](std::span<char> buf, int call) -> Result<size_t> {
         if (call > 0) return size_t(0);
         buf[0] = 'x';
         return size_t(1);
       },
       "request body shorter than its length"},
  };
  fake::FakeService svc;
  Client c({});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Request r;
    r.method = "POST";
    r.url = svc.url() + "/up";
    r.length = 10;
    int calls = 0;
    r.read = [&](std::span<char> buf) { return k.read(buf, calls++); };
    Result<Response> got = c.Do(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), k.want);
  }
}

TEST(HttpClient, CapsTheAnswerAndDropsTheRest) {
  fake::FakeService svc;
  const size_t cap = 8 << 20;
  struct Case {
    size_t size;
    bool cut;
  };
  const Case cases[] = {{cap - 1, false}, {cap, false}, {cap + 1, true}, {9 << 20, true}};
  Client c({});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    svc.Route("GET", "/big", [&](const fake::Request&) { return fake::HugeJson(k.size); });
    Request r;
    r.url = svc.url() + "/big";
    r.max_answer = cap;
    Response a = MustDo(c, r);
    EXPECT_EQ(a.cut, k.cut);
    EXPECT_EQ(a.body.size(), std::min(k.size, cap));
    EXPECT_FALSE(a.read_error);
  }
}

TEST(HttpClient, NoAnswerIsNotAFailedRead) {
  fake::FakeService svc;
  svc.Route("GET", "/reset", [](const fake::Request&) { return fake::Reset(); });
  svc.Route("GET", "/closed", [](const fake::Request&) { return fake::ReadThenClose(); });
  svc.Route("GET", "/cut", [](const fake::Request&) { return fake::CutShort(fake::Json(200, "[1,2,3,4,5,6]")); });
  uint16_t dead_port;
  {
    fake::FakeService gone;
    dead_port = gone.port();
  }
  Client c({});
  struct Case {
    std::string url;
    bool answered;  // the status came, then the read failed
  };
  const Case cases[] = {
      {svc.url() + "/reset", false},
      {svc.url() + "/closed", false},
      {"http://127.0.0.1:" + std::to_string(dead_port) + "/refused", false},
      {svc.url() + "/cut", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    Request r;
    r.url = k.url;
    Result<Response> got = c.Do(r);
    if (!k.answered) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(ErrorKind::network)) << got.error().text();
      EXPECT_EQ(got.error().text().rfind("GET \"" + k.url + "\": ", 0), 0u) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->status, 200);
    ASSERT_TRUE(got->read_error);
    EXPECT_TRUE(got->read_error->is(ErrorKind::network));
    EXPECT_EQ(got->body, "[1,2,3");
  }
}

TEST(HttpClient, TheTimeOutBoundsTheWholeExchange) {
  fake::FakeService svc;
  svc.Route("GET", "/slow", [](const fake::Request&) { return fake::Delayed(30s, fake::Json(200, "{}")); });
  Client c({.timeout = 200ms});
  Request r;
  r.url = svc.url() + "/slow";
  Result<Response> got = c.Do(r);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(ErrorKind::network));
}

// Long exchanges are bound by when their answer begins and by their stalls, not as a
// whole; the time the caller's own reader or sink takes is no stall. Bounds meant to
// pass are far above what a loaded machine adds; those meant to fire face silence.
TEST(HttpClient, HeadAndStallBounds) {
  const std::string body(40, 'b');
  fake::FakeService svc;
  svc.Route("GET", "/slow", [body](const fake::Request&) { return fake::Trickled(2, 150ms, fake::Json(200, body)); });
  // The first half comes with the head and the sink below holds it 2.5 s, past the 2 s
  // stall limit; the second half comes 3.5 s after the first, a second after the sink let
  // go. Only a stall clock that starts again when the sink returns lets the answer finish.
  svc.Route("GET", "/halves", [body](const fake::Request&) {
    return fake::TrickledAfterFirst(20, 3500ms, fake::Json(200, body));
  });
  svc.Route("GET", "/late", [](const fake::Request&) { return fake::Delayed(30s, fake::Json(200, "{}")); });
  svc.Route("GET", "/stuck", [body](const fake::Request&) { return fake::Trickled(20, 30s, fake::Json(200, body)); });
  svc.RouteReadNothing("PUT", "/deaf");
  Client c({.timeout = 0ms});
  struct Case {
    std::string name;
    std::string method, path;
    std::chrono::milliseconds head, stall, sink_sleep;  // the sink sleeps on its first bytes
    std::string want_error;  // "" for the whole body
  };
  const Case cases[] = {
      {"a three-second answer that keeps moving", "GET", "/slow", 10s, 2s, 0ms, ""},
      {"time in the sink is no stall", "GET", "/halves", 0ms, 2s, 2500ms, ""},
      {"an answer that does not begin", "GET", "/late", 300ms, 0ms, 0ms, "no answer within 300 ms"},
      {"an answer that stops", "GET", "/stuck", 0ms, 300ms, 0ms, "nothing moved for 300 ms"},
      {"a body nobody reads", "PUT", "/deaf", 0ms, 300ms, 0ms, "nothing moved for 300 ms"},
  };
  // The cases run side by side, each on a thread of its own: each is seconds of waiting on
  // the peer or on its sink, and they share nothing but the client, whose exchanges each
  // take a connection of their own.
  auto run = [&](const Case& k) {
    SCOPED_TRACE(k.name);
    Request r;
    r.method = k.method;
    r.url = svc.url() + k.path + "?sig=secret";
    r.shown_url = svc.url() + k.path;
    r.head_timeout = k.head;
    r.stall_limit = k.stall;
    if (k.method == "PUT") {
      r.length = int64_t(1) << 30;
      r.read = [](std::span<char> buf) -> Result<size_t> {
        std::fill(buf.begin(), buf.end(), 'x');
        return buf.size();
      };
    }
    std::string got_body;
    r.sink = [&](std::string_view bytes) {
      if (got_body.empty()) std::this_thread::sleep_for(k.sink_sleep);
      got_body.append(bytes);
      return Ok();
    };
    Result<Response> got = c.Do(r);
    if (k.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_FALSE(got->read_error) << got->read_error->text();
      EXPECT_EQ(got_body, body);
      return;
    }
    // A stall ends the answer's body, or the exchange when no head came at all.
    std::optional<Error> err = got.ok() ? got->read_error : std::optional<Error>(got.error());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), k.method + " \"" + r.shown_url + "\": " + k.want_error);
    EXPECT_TRUE(err->is(k.want_error.starts_with("nothing") ? ErrorKind::stall : ErrorKind::network));
  };
  std::vector<std::thread> running;
  for (const Case& k : cases) running.emplace_back(run, std::cref(k));
  for (std::thread& t : running) t.join();
}

TEST(HttpClient, CancelEndsAWaitingExchange) {
  fake::FakeService svc;
  svc.Route("GET", "/slow", [](const fake::Request&) { return fake::Delayed(60s, fake::Json(200, "{}")); });
  svc.RouteReadNothing("PUT", "/stall");
  Client c({});
  for (std::string what : {"GET", "PUT"}) {
    SCOPED_TRACE(what);
    svc.ClearRequests();
    CancelPtr cancel = CancelSignal::Make();
    Request r;
    r.method = what;
    r.url = svc.url() + (what == "GET" ? "/slow" : "/stall");
    if (what == "PUT") {
      // Far more than the socket buffers hold: the sender stalls on a reader that never reads.
      r.length = int64_t(1) << 30;
      r.read = [](std::span<char> buf) -> Result<size_t> {
        std::fill(buf.begin(), buf.end(), 'x');
        return buf.size();
      };
    }
    r.cancel = cancel;
    auto done = std::async(std::launch::async, [&] { return c.Do(r); });
    ASSERT_TRUE(svc.WaitForRequest(0));
    cancel->Cancel(Error("nothing went out for a while", ErrorKind::stall));
    Result<Response> got = done.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "nothing went out for a while");
    EXPECT_TRUE(got.error().is(ErrorKind::stall));
  }
}

TEST(HttpClient, ReusesConnections) {
  fake::FakeService svc;
  svc.Route("*", "/a", [](const fake::Request&) { return fake::Json(200, "{}"); });
  Client c({});
  for (const char* m : {"GET", "POST", "PUT", "GET"}) {
    Request r;
    r.method = m;
    r.url = svc.url() + "/a";
    if (std::string(m) != "GET") r.body = "{}";
    EXPECT_EQ(MustDo(c, r).status, 200);
  }
  EXPECT_EQ(svc.Connections(), 1u);
}

TEST(HttpClient, StreamsTheAnswerThroughASink) {
  fake::FakeService svc;
  svc.Route("GET", "/file", [](const fake::Request&) {
    fake::Response r = fake::Json(200, std::string(100000, 'z'));
    r.headers = {{"Content-Type", "image/png"}, {"ETag", "\"v1\""}};
    return r;
  });
  Client c({});
  std::vector<std::string> seen;
  size_t got_bytes = 0;
  Request r;
  r.url = svc.url() + "/file";
  r.max_answer = 64 << 10;
  r.on_head = [&](int status, const std::vector<Header>& headers) {
    seen.push_back(std::to_string(status));
    for (const auto& h : headers) seen.push_back(h.name + "=" + h.value);
    return Ok();
  };
  r.sink = [&](std::string_view b) {
    EXPECT_FALSE(seen.empty());  // the head comes first
    got_bytes += b.size();
    return Ok();
  };
  Response a = MustDo(c, r);
  EXPECT_TRUE(a.body.empty());
  EXPECT_EQ(got_bytes, size_t(64 << 10));
  EXPECT_EQ(a.received, uint64_t(64 << 10));
  EXPECT_TRUE(a.cut);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "200");
  ASSERT_NE(a.header("etag"), nullptr);
  EXPECT_EQ(*a.header("etag"), "\"v1\"");

  // A sink that refuses ends the read with its error.
  r.sink = [](std::string_view) -> Status { return Error("disk full"); };
  a = MustDo(c, r);
  ASSERT_TRUE(a.read_error);
  EXPECT_EQ(a.read_error->text(), "disk full");
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  fake::FakeService svc;
  svc.Route("GET", "/old", [](const fake::Request&) {
    fake::Response r = fake::Json(302, "");
    r.headers = {{"Location", "/new"}};
    return r;
  });
  svc.Route("GET", "/new", [](const fake::Request&) { return fake::Json(200, "\"moved\""); });
  Client c({});
  Request r;
  r.url = svc.url() + "/old";
  EXPECT_EQ(MustDo(c, r).status, 302);
  r.follow_redirects = true;
  Response a = MustDo(c, r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "\"moved\"");
}

TEST(HttpClient, RefusesWhatItCannotSend) {
  Client c({});
  struct Case {
    Request r;
    std::string want;
  };
  auto with = [](std::string url, std::vector<Header> h = {}) {
    Request r;
    r.url = std::move(url);
    r.headers = std::move(h);
    return r;
  };
  const Case cases[] = {
      {with("ftp://127.0.0.1/x"), "GET \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {with("file:///etc/passwd"), "GET \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {with("http://127.0.0.1:1/x", {{"Accept-Language", "sv\r\nX-Admin: 1"}}),
       "invalid header field value for \"Accept-Language\""},
      {with("http://127.0.0.1:1/x", {{"Bad Name", "v"}}), "invalid header field name \"Bad Name\""},
  };
  for (const auto& k : cases) {
    Result<Response> got = c.Do(k.r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), k.want);
    EXPECT_TRUE(got.error().is(ErrorKind::plain));
  }
  Result<Response> spaced = c.Do(with("http://127.0.0.1:1/a b"));
  ASSERT_FALSE(spaced.ok());
  EXPECT_TRUE(spaced.error().is(ErrorKind::plain)) << spaced.error().text();
}

TEST(HttpClient, TrustsThePinnedCertificateForItsNameOnly) {
  struct Case {
    std::string cert_host;
    bool pinned;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"wrong.example", true, false},  // trusted certificate, wrong name
      {"127.0.0.1", false, false},     // right name, not trusted by the system
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cert_host + (k.pinned ? " pinned" : ""));
    fake::FakeService svc({.tls = true, .tls_host = k.cert_host});
    svc.Route("GET", "/hello", [](const fake::Request&) { return fake::Json(200, "{}"); });
    ClientOptions o;
    if (k.pinned) o.ca_pem = svc.ca_pem();
    Client c(o);
    Request r;
    r.url = svc.url() + "/hello";
    Result<Response> got = c.Do(r);
    EXPECT_EQ(got.ok(), k.ok);
    if (!k.ok && !got.ok()) {
      EXPECT_TRUE(got.error().is(ErrorKind::network));
    }
  }
}

}  // namespace
}  // namespace orvy::http
