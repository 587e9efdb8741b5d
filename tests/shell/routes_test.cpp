// The local routes: the origin gate, the server-file proxy and the share-frame hub.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "platform/http.h"
#include "platform/navigation.h"
#include "shell/frame_hub.h"
#include "shell/local_routes.h"

namespace orvy::shell {
namespace {

using platform::HttpHeaders;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Responder;

// Headers that are absent or empty pass, and each one that is present must agree. Scheme and host
// match without regard to case, and the port doesn't count. The last row shows that one foreign
// header is enough to refuse a request whose Origin is right.
TEST(OriginGate, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  } cases[] = {
      {{}, true},
      {{{"Origin", ""}, {"Referer", ""}, {"Sec-Fetch-Site", ""}}, true},
      {{{"Origin", "orvyapp://localhost"}}, true},
      {{{"Origin", "ORVYAPP://LOCALHOST:8080"}}, true},
      {{{"Referer", "orvyapp://localhost/index.html?x=1"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Origin", "https://evil.example"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "http://localhost"}}, false},
      {{{"Origin", "orvyapp://other"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Referer", "/index.html"}}, false},
      {{{"Referer", "https://evil.example/orvyapp://localhost"}}, false},
      {{{"Origin", "orvyapp://localhost"}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    for (const auto& [n, v] : c.headers) h.Add(n, v);
    EXPECT_EQ(FromApp(h), c.pass) << ::testing::PrintToString(c.headers);
  }
}

// Images, video, audio and plain text keep the server's type as it was written, parameters and
// case included. SVG is an image type too but can carry script, so it goes the way of HTML: a
// plain download. The row with spaces around the type shows that the check is not fooled by
// padding. The last two headers are expected on every row, whatever the type.
TEST(FileHeaders, Table) {
  struct Case {
    std::string upstream, type;
    bool attachment;
  } cases[] = {
      {"image/png", "image/png", false},
      {"Image/PNG", "Image/PNG", false},
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8", false},
      {"video/mp4", "video/mp4", false},
      {"audio/ogg; codecs=opus", "audio/ogg; codecs=opus", false},
      {"image/svg+xml", "application/octet-stream", true},
      {" image/svg+xml ; x=1", "application/octet-stream", true},
      {"text/html", "application/octet-stream", true},
      {"application/json", "application/octet-stream", true},
      {"", "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    SetFileHeaders(h, c.upstream);
    EXPECT_EQ(h.Get("Content-Type"), c.type) << c.upstream;
    EXPECT_EQ(h.Get("Content-Disposition"), c.attachment ? "attachment" : "") << c.upstream;
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.Get("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
  }
}

// A server body that makes its bytes as they are read and says when it was closed.
class CountingBody final : public platform::ByteSource {
 public:
  explicit CountingBody(size_t size) : left_(size) {}
  // Gives what is left when that is less than asked, and 0 once the body is used up, which readers
  // take as its end. With 5 bytes and a large buffer the first call returns 5 and the second 0.
  Result<size_t> Read(char* buf, size_t size) override {
    size_t n = std::min(size, left_);
    std::memset(buf, 'f', n);
    left_ -= n;
    return n;
  }
  void Close() override { ++closed; }
  // A count and not a flag, since closing more than once is allowed: the tests ask for at least
  // one.
  std::atomic<int> closed{0};

 private:
  size_t left_;
};

struct Served {
  HttpResponse resp;
  size_t body_bytes = 0;
  std::optional<Error> read_error;  // what ended the body, when not its end
};

// Runs ServeFile on a request made by hand, then reads the answer to its end as a client would.
// The path is given in one form for both the decoded and the escaped field, so escapes stay
// undecoded here; the tests through the route chain cover the difference.
Served Serve(const OpenFileFn& open, std::string method, std::string raw_path, std::string raw_query = "") {
  HttpRequest req;
  req.method = std::move(method);
  req.raw_path = std::move(raw_path);
  req.path = req.raw_path;
  req.raw_query = std::move(raw_query);
  Served out;
  {
    Responder r([&](HttpResponse resp) { out.resp = std::move(resp); });
    ServeFile(open, req, r);
  }
  if (out.resp.stream) {
    char buf[1 << 16];
    for (;;) {
      auto n = out.resp.stream->Read(buf, sizeof buf);
      // Bytes that came before the error stay counted, so a test can check both how much was
      // passed on and why it stopped.
      if (!n.ok()) out.read_error = n.error();
      if (!n.ok() || *n == 0) break;
      out.body_bytes += *n;
    }
    // The stream is let go before returning, so callers can check straight away that the server's
    // body was closed.
    out.resp.stream.reset();
  } else {
    out.body_bytes = out.resp.body.size();
  }
  return out;
}

// One fake server answer is asked for several times while its status changes. Status, length and
// validators go through, the cookie is held back, and the HTML type is replaced by a harmless one.
// The hour of caching is added to a 200 and not to a 304 or 404, so a missing file is not
// remembered by that header.
TEST(ServeFile, PassesTheServersAnswerOn) {
  std::vector<std::string> targets;
  // Held outside the opener so that the test can still read the close count after the answer is
  // gone. Each open puts a new body here.
  std::shared_ptr<CountingBody> body;
  int status = 200;
  OpenFileFn open = [&](const std::string& target) -> Result<FileAnswer> {
    targets.push_back(target);
    FileAnswer a;
    a.status = status;
    a.headers.Add("Content-Type", "text/html");
    a.headers.Add("Content-Length", "5");
    a.headers.Add("ETag", "\"e1\"");
    a.headers.Add("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
    a.headers.Add("Set-Cookie", "no=1");
    body = std::make_shared<CountingBody>(5);
    a.body = body;
    return a;
  };
  Served got = Serve(open, "GET", "/orvy/file/files/a%20b/x.png", "size=64&x=%2F");
  EXPECT_EQ(targets.back(), "/files/a%20b/x.png?size=64&x=%2F");
  EXPECT_EQ(got.resp.status, 200);
  EXPECT_EQ(got.body_bytes, 5u);
  EXPECT_EQ(got.resp.headers.Get("Content-Length"), "5");
  EXPECT_EQ(got.resp.headers.Get("ETag"), "\"e1\"");
  EXPECT_EQ(got.resp.headers.Get("Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(got.resp.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.resp.headers.Get("Cache-Control"), "private, max-age=3600");
  EXPECT_FALSE(got.resp.headers.Has("Set-Cookie"));
  EXPECT_GE(body->closed.load(), 1);

  for (int s : {304, 404}) {
    status = s;
    got = Serve(open, "GET", "/orvy/file/files/x");
    EXPECT_EQ(got.resp.status, s);
    EXPECT_FALSE(got.resp.headers.Has("Cache-Control")) << s;
    EXPECT_EQ(targets.back(), "/files/x") << "no \"?\" without a query";
  }

  status = 200;
  // The length still tells the file's size, 5, although no byte of the body is sent.
  got = Serve(open, "HEAD", "/orvy/file/files/x");
  EXPECT_EQ(got.resp.status, 200);
  EXPECT_EQ(got.body_bytes, 0u);
  EXPECT_EQ(got.resp.headers.Get("Content-Length"), "5");
  EXPECT_GE(body->closed.load(), 1) << "HEAD closes the server's answer too";
}

// A method other than GET or HEAD is refused before the server is asked, which the zero count of
// opens shows. An opener that fails and one that is null both end as 502, and the opener's own
// error text stays out of the answer's body.
TEST(ServeFile, MethodsAndFailures) {
  int opened = 0;
  OpenFileFn fail = [&](const std::string&) -> Result<FileAnswer> {
    ++opened;
    return Error("not one of the server's files");
  };
  for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    Served got = Serve(fail, m, "/orvy/file/files/x");
    EXPECT_EQ(got.resp.status, 405) << m;
    EXPECT_EQ(got.resp.body, "method not allowed\n");
  }
  EXPECT_EQ(opened, 0);
  Served got = Serve(fail, "GET", "/orvy/file/other/x");
  EXPECT_EQ(got.resp.status, 502);
  EXPECT_EQ(got.resp.body, "the file could not be fetched\n");
  EXPECT_EQ(Serve(nullptr, "GET", "/orvy/file/files/x").resp.status, 502);
}

// Past 64 MiB the body ends with an error, with or without a Content-Length that said
// so, so the page never takes the first 64 MiB for the whole file.
TEST(ServeFile, CopiesAtMost64MiB) {
  // The sizes sit on both sides of the bound: exactly 64 MiB ends normally, one byte more ends
  // with the error after 64 MiB. An announced size is passed on unchanged even when too large:
  // 67,121,209 is promised, 67,108,864 bytes arrive, then the error.
  struct Case {
    size_t size;
    bool announced;
  } cases[] = {
      {kFileCopyLimit, true},      {kFileCopyLimit, false},      {kFileCopyLimit - 1, false},
      {kFileCopyLimit + 1, false}, {kFileCopyLimit + 12345, true}, {kFileCopyLimit + 12345, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.announced ? " announced" : " unannounced"));
    auto body = std::make_shared<CountingBody>(c.size);
    OpenFileFn open = [&](const std::string&) -> Result<FileAnswer> {
      FileAnswer a;
      a.headers.Add("Content-Type", "video/mp4");
      if (c.announced) a.headers.Add("Content-Length", std::to_string(c.size));
      a.body = body;
      return a;
    };
    Served got = Serve(open, "GET", "/orvy/file/files/big.mp4");
    EXPECT_EQ(got.body_bytes, std::min(c.size, kFileCopyLimit));
    EXPECT_EQ(got.resp.headers.Get("Content-Length"), c.announced ? std::to_string(c.size) : "");
    if (c.size > kFileCopyLimit) {
      ASSERT_TRUE(got.read_error);
      EXPECT_EQ(got.read_error->text(), "the file is larger than 64 MiB");
    } else {
      EXPECT_FALSE(got.read_error) << got.read_error->text();
    }
    EXPECT_GE(body->closed.load(), 1);
  }
}

// The route is chosen by the decoded path; the server is asked for the escaped path with
// the escaped prefix cut, however the prefix was written.
TEST(ServeFile, TheUpstreamPathIsTheEscapedRest) {
  // The rows with "%6f" and "%65" decode to the same prefix as the plain one. In
  // "/orvy/file%2ffiles/x" the cut falls right after "file", so the target begins with the escaped
  // slash as it was sent. "filex" is no match, because the prefix must end at a slash.
  struct Case {
    std::string url;
    std::string target;  // "" when the request does not reach the proxy
  } cases[] = {
      {"orvyapp://localhost/orvy/file/files/a.png", "/files/a.png"},
      {"orvyapp://localhost/orvy%2ffile/files/a.png", "/files/a.png"},
      {"orvyapp://localhost/orvy%2Ffile/files/a%20b.png?size=64", "/files/a%20b.png?size=64"},
      {"orvyapp://localhost/%6frvy/fil%65/files/x", "/files/x"},
      {"orvyapp://localhost/orvy/file%2ffiles/x", "%2ffiles/x"},
      {"orvyapp://localhost/orvy/file/files/%2e%2e/x", "/files/%2e%2e/x"},
      {"orvyapp://localhost/orvy/file/%zz/x", "/%zz/x"},
      {"orvyapp://localhost/orvy/filex/files/x", ""},
      {"orvyapp://localhost/orvy%2ffilex/files/x", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> targets;
    OpenFileFn open = [&](const std::string& target) -> Result<FileAnswer> {
      targets.push_back(target);
      return Error("not connected");
    };
    // The status tells where a request went: the handler at the end of the chain answers 404,
    // while the proxy, whose opener fails here, answers 502.
    platform::HttpHandler chain = LocalRouteChain(LocalRoutes{nullptr, open})(
        [](std::shared_ptr<const HttpRequest>, std::shared_ptr<Responder> r) { r->Finish(platform::HttpError(404, "not found")); });
    auto req = std::make_shared<HttpRequest>();
    req->method = "GET";
    platform::SplitRequestUrl(c.url, *req);
    HttpResponse got;
    chain(req, std::make_shared<Responder>([&](HttpResponse resp) { got = std::move(resp); }));
    if (c.target.empty()) {
      EXPECT_TRUE(targets.empty()) << c.url;
      EXPECT_EQ(got.status, 404) << c.url;
    } else {
      EXPECT_EQ(targets, std::vector<std::string>{c.target}) << c.url;
      EXPECT_EQ(got.status, 502) << c.url;
    }
  }
}

// ---- The share-frame hub

std::string LE(uint64_t v, int n) {
  // The lowest n bytes of v, least significant first: LE(6, 2) is the bytes 06 00.
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// The fixed part is 2 bytes of id length, two 8-byte numbers and 4 bytes of data length, 22 in
// all. The id follows its length and the data comes last. The -2 checks that a negative number is
// written in two's complement, as FE and then seven FF.
TEST(FrameHub, RecordLayout) {
  EXPECT_EQ(FrameHub::Record("", "", 0, 0).size(), 22u);
  std::string r = FrameHub::Record("42:cam", "DATA", -2, 1700000000123);
  EXPECT_EQ(r, LE(6, 2) + "42:cam" + LE(static_cast<uint64_t>(-2), 8) + LE(1700000000123, 8) + LE(4, 4) + "DATA");
}

// Joins the records in queue order, so one comparison checks contents and order together.
std::string Drain(std::deque<std::string> records) {
  std::string all;
  for (auto& r : records) all += r;
  return all;
}

// Records of different ids share one queue and come out in the order they were pushed.
TEST(FrameHub, AQueuedPollAnswersAtOnceAndEmptiesTheQueue) {
  FrameHub hub(std::chrono::hours(1));  // a wait would hang the test, not pass it
  hub.Push("1", "a", 1, 10);
  hub.Push("2", "bb", 2, 20);
  auto gone = std::make_shared<platform::Cancellation>();
  EXPECT_EQ(Drain(hub.Take(gone)), FrameHub::Record("1", "a", 1, 10) + FrameHub::Record("2", "bb", 2, 20));
  EXPECT_EQ(hub.queued_bytes(), 0u);
}

TEST(FrameHub, KeepsAtMost16MiBButNeverDropsTheNewest) {
  FrameHub hub(std::chrono::hours(1));
  const size_t mib = 1 << 20;
  std::string data(mib - 22 - 1, 'x');  // with its header and a 1-byte id: exactly 1 MiB
  // The 17th push takes the queue to 17 MiB, so record 0 is dropped and the front is record 1.
  for (int i = 0; i < 17; ++i) hub.Push("s", data, i, 0);
  EXPECT_EQ(hub.queued_bytes(), 16 * mib);
  auto gone = std::make_shared<platform::Cancellation>();
  auto records = hub.Take(gone);
  ASSERT_EQ(records.size(), 16u);
  EXPECT_EQ(records.front(), FrameHub::Record("s", data, 1, 0)) << "the oldest went";

  // Each of these is over the bound alone. The second pushes out the first but is kept itself, so
  // what remains is 17 MiB of data, 22 bytes of fixed fields and the 1-byte id.
  hub.Push("s", std::string(17 * mib, 'y'), 1, 0);
  hub.Push("s", std::string(17 * mib, 'z'), 2, 0);
  EXPECT_EQ(hub.queued_bytes(), 17 * mib + 23) << "one record over the bound stays alone";
}

TEST(FrameHub, PollEndsEmptyAfterItsWaitOrWhenThePageGoes) {
  FrameHub hub(std::chrono::milliseconds(50));
  auto gone = std::make_shared<platform::Cancellation>();
  EXPECT_TRUE(hub.Take(gone).empty());

  FrameHub long_hub(std::chrono::hours(1));
  auto page = std::make_shared<platform::Cancellation>();
  auto poll = std::async(std::launch::async, [&] { return long_hub.Take(page); });
  // This may run before the other thread has entered Take or while it waits there. Either way the
  // poll must come back empty, or the get below would block for an hour.
  page->Cancel();
  EXPECT_TRUE(poll.get().empty());
}

// The push may come before either poll has started waiting; the record then goes to the first that
// takes it. Either poll may win, so the loop looks at both in turn.
TEST(FrameHub, APushWakesOneOfTwoPolls) {
  FrameHub hub(std::chrono::hours(1));
  auto a = std::make_shared<platform::Cancellation>(), b = std::make_shared<platform::Cancellation>();
  auto pa = std::async(std::launch::async, [&] { return hub.Take(a); });
  auto pb = std::async(std::launch::async, [&] { return hub.Take(b); });
  hub.Push("1", "x", 1, 1);
  // Exactly one poll gets the record; end the other once the first is back.
  for (;;) {
    if (pa.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      EXPECT_EQ(pa.get().size(), 1u);
      // The losing poll would otherwise wait out its hour, so it is canceled before its result is
      // asked for. Its empty result shows that the record was not handed out twice.
      b->Cancel();
      EXPECT_TRUE(pb.get().empty());
      break;
    }
    if (pb.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      EXPECT_EQ(pb.get().size(), 1u);
      a->Cancel();
      EXPECT_TRUE(pa.get().empty());
      break;
    }
  }
}

// The same poll through its HTTP side: an empty queue gives 204 once the 20 ms have passed, and a
// queued record gives 200 with the record's bytes as the body. Both forbid storing, since a
// repeated poll must reach the hub and not a cache.
TEST(FrameHub, TheLongPollAnswers) {
  FrameHub hub(std::chrono::milliseconds(20));
  auto serve = [&] {
    HttpRequest req;
    req.method = "GET";
    req.path = "/orvy/frames";
    HttpResponse out;
    {
      Responder r([&](HttpResponse resp) { out = std::move(resp); });
      hub.ServeHTTP(req, r);
    }
    // An answer may carry its body as a stream or as a string; the stream is read into the string
    // so that the checks below look in one place.
    if (out.stream) out.body = *platform::ReadAll(*out.stream, 1 << 20);
    return out;
  };
  HttpResponse empty = serve();
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.headers.Get("Cache-Control"), "no-store");
  hub.Push("7", "frame", 3, 4);
  HttpResponse full = serve();
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(full.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(full.body, FrameHub::Record("7", "frame", 3, 4));
}

}  // namespace
}  // namespace orvy::shell
