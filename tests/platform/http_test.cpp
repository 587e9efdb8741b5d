/*
 * Checks the HTTP pieces in memory, with no server or socket: header lists, plain-text errors,
 * range and conditional requests, one-time answers, cancellation and bounded reading. The
 * ServeContent tests are tables in which each row becomes a request, and its response is compared
 * by status, body and headers. The tests share no state, only the helper that reads a body, so a
 * row can be added without touching the others.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orvy::platform {
namespace {

// A response holds its body either as a stream or as a string. A failed read, or one past 1 << 20
// bytes, yields a marker text that matches no expected body.
std::string Body(HttpResponse& r) {
  if (!r.stream) return r.body;
  auto all = ReadAll(*r.stream, 1 << 20);
  return all.ok() ? *all : "<read failed>";
}

TEST(HttpHeaders, NamesIgnoreCaseAndKeepOrder) {
  HttpHeaders h;
  h.Add("Origin", "a");
  h.Add("origin", "b");
  h.Add("X-Other", "c");
  EXPECT_EQ(h.Get("ORIGIN"), "a");
  EXPECT_TRUE(h.Has("x-other"));
  EXPECT_EQ(h.Get("Referer"), "");
  // Set drops both earlier Origin fields and appends the new one: three fields become two, with
  // X-Other now first.
  h.Set("Origin", "z");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "X-Other");
  EXPECT_EQ(h.Get("origin"), "z");
  h.Remove("X-OTHER");
  EXPECT_FALSE(h.Has("X-Other"));
}

TEST(HttpError, IsGoStylePlainText) {
  HttpResponse r = HttpError(403, "forbidden");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeContent, MethodsAndRanges) {
  const std::string data = "0123456789";
  struct Case {
    const char* method;
    const char* range;
    int status;
    const char* body;
    const char* content_range;
    // Null where the row expects an error; the length, type and range-support checks are then
    // skipped.
    const char* length;
  };
  // The content has 10 bytes, so the last position is 9. A suffix of 3 starts at 10 - 3 = 7, and
  // one of 30 is cut to the whole content yet still answers 206. An end of 100 is cut to 9,
  // leaving 2 bytes from 8. A start of 10 or a suffix of 0 selects nothing, hence 416 with the
  // size alone. HEAD reports the length GET would send, but no body.
  const Case cases[] = {
      {"GET", "", 200, "0123456789", "", "10"},
      {"HEAD", "", 200, "", "", "10"},
      {"GET", "bytes=2-4", 206, "234", "bytes 2-4/10", "3"},
      {"GET", "bytes=7-", 206, "789", "bytes 7-9/10", "3"},
      {"GET", "bytes=-3", 206, "789", "bytes 7-9/10", "3"},
      {"GET", "bytes=-30", 206, "0123456789", "bytes 0-9/10", "10"},
      {"GET", "bytes=8-100", 206, "89", "bytes 8-9/10", "2"},
      {"HEAD", "bytes=0-0", 206, "", "bytes 0-0/10", "1"},
      {"GET", "bytes=10-", 416, "the requested range is not satisfiable\n", "bytes */10", nullptr},
      {"GET", "bytes=-0", 416, "the requested range is not satisfiable\n", "bytes */10", nullptr},
      // Ignored: malformed, backwards, or several ranges at once.
      {"GET", "bytes=4-2", 200, "0123456789", "", "10"},
      {"GET", "bytes=a-b", 200, "0123456789", "", "10"},
      {"GET", "lines=1-2", 200, "0123456789", "", "10"},
      {"GET", "bytes=0-1,4-5", 200, "0123456789", "", "10"},
      {"POST", "", 405, "method not allowed\n", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.range);
    HttpRequest req;
    req.method = c.method;
    // An empty range means no Range header at all, not an empty one.
    if (*c.range) req.headers.Add("Range", c.range);
    HttpResponse r = ServeContent(req, data, "text/plain");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.body);
    // Get returns an empty string for a missing header, so an empty expectation covers responses
    // without a range.
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range);
    if (c.length) {
      EXPECT_EQ(r.headers.Get("Content-Length"), c.length);
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
      EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST(ServeContent, ConditionsWithoutValidators) {
  const std::string data = "0123456789";
  struct Case {
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    int status;
    const char* body;
  };
  // With no validators, a named tag can never match: If-Match fails with 412, If-None-Match lets
  // the request through with its range, and If-Range falls back to the full body. A star matches
  // because the content exists, giving 200 or 304. The date conditions have no modification time
  // to compare with and are ignored.
  const Case cases[] = {
      {"GET", {{"If-Match", "\"abc\""}}, 412, ""},
      {"HEAD", {{"If-Match", "W/\"a\", \"b\""}}, 412, ""},
      {"GET", {{"If-Match", "*"}}, 200, "0123456789"},
      {"GET", {{"If-Match", "\"a\", *"}}, 200, "0123456789"},
      {"GET", {{"If-None-Match", "*"}}, 304, ""},
      {"HEAD", {{"If-None-Match", "*"}}, 304, ""},
      {"GET", {{"If-None-Match", "\"abc\""}}, 200, "0123456789"},
      {"GET", {{"If-None-Match", "\"abc\""}, {"Range", "bytes=1-2"}}, 206, "12"},
      {"GET", {{"If-Range", "\"abc\""}, {"Range", "bytes=1-2"}}, 200, "0123456789"},
      {"GET", {{"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"Range", "bytes=-3"}}, 200, "0123456789"},
      {"GET", {{"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 200, "0123456789"},
      {"GET", {{"If-Unmodified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 200, "0123456789"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    std::string trace = c.method;
    for (const auto& [name, value] : c.headers) {
      req.headers.Add(name, value);
      trace += std::string(" ") + name + ": " + value;
    }
    SCOPED_TRACE(trace);
    HttpResponse r = ServeContent(req, data, "text/plain");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.body);
    EXPECT_FALSE(r.headers.Has("ETag"));
    EXPECT_FALSE(r.headers.Has("Last-Modified"));
  }
}

TEST(Responder, FirstFinishCountsAndADroppedOneAnswers500) {
  std::vector<int> sent;
  {
    // The callback records each status sent. The second Finish must be ignored, and destroying a
    // finished responder must add nothing; the one dropped unused below sends the 500.
    auto r = std::make_shared<Responder>([&](HttpResponse resp) { sent.push_back(resp.status); });
    EXPECT_FALSE(r->finished());
    r->Finish(HttpError(204, ""));
    r->Finish(HttpError(200, ""));
    EXPECT_TRUE(r->finished());
  }
  { auto r = std::make_shared<Responder>([&](HttpResponse resp) { sent.push_back(resp.status); }); }
  EXPECT_EQ(sent, (std::vector<int>{204, 500}));
}

TEST(Cancellation, CallbacksRunOnceAndLateOnesAtOnce) {
  Cancellation c;
  int a = 0, b = 0, late = 0;
  c.OnCancel([&] { ++a; });
  uint64_t id = c.OnCancel([&] { ++b; });
  // Forgotten before the cancel, so b must stay 0.
  c.Forget(id);
  c.Cancel();
  c.Cancel();
  EXPECT_TRUE(c.canceled());
  // Registered after the cancel, so it must run during this call; no later Cancel would trigger
  // it.
  c.OnCancel([&] { ++late; });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(late, 1);
}

TEST(ReadAll, StopsPastTheLimit) {
  std::string big(100, 'x');
  // The limit is inclusive: 100 bytes pass with a limit of 100, while 99 gives an error rather
  // than a shortened body.
  auto ok = ReadAll(*ViewSource(big), 100);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 100u);
  auto over = ReadAll(*ViewSource(big), 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "the body exceeds 99 bytes");
}

}  // namespace
}  // namespace orvy::platform
