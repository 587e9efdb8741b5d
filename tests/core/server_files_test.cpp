// The call-key proxy and the server's files: the route grammar and the path clean-up as
// tables, then VoiceKeys, OpenFile and FetchFileDataURI against the fake service.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/base64.h"
#include "core/core.h"
#include "core/json.h"
#include "core/core_test_access.h"
#include "core/server_paths.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"

namespace orvy::core {
namespace {

using namespace std::chrono_literals;

// The count is 4 for "Ab_-", 10 digits, the 7 letters "a" to "g" and the "Z". The refused rows are
// built from it, so another length here would change what they test: substr(1) leaves 21
// characters, a trailing "x" makes 23, and 21 plus "!" has the right length but a wrong character.
const std::string kDev = "Ab_-0123456789abcdefgZ";  // 22 allowed characters

// VoiceKeysRoute judges method and route together and matches the route to its very end, so a
// trailing "/" or newline is refused. Query parameters have a fixed order: "since" before
// "device_id" fails for welcome. DELETE passes for the key package of one named device, while the
// same route without a device is refused.
TEST(CallKeyRoutes, Grammar) {
  struct Case {
    std::string method;
    std::string route;
    bool pass;
  };
  const Case cases[] = {
      {"GET", "/voice/device", true},
      {"PUT", "/voice/devices", true},
      {"POST", "/voice/rooms/12/group", true},
      {"GET", "/voice/rooms/12/group/commits", true},
      {"GET", "/voice/rooms/12/group/commits?since=0", true},
      {"GET", "/voice/rooms/12/group/members", true},
      {"POST", "/voice/rooms/12/group/key-packages", true},
      {"GET", "/voice/rooms/12/group/key-package", true},
      {"GET", "/voice/rooms/12/group/key-package?device_id=" + kDev, true},
      {"GET", "/voice/rooms/12/group/welcome?device_id=" + kDev + "&since=0", true},
      {"PUT", "/voice/99/preview/key", true},
      {"GET", "/voice/preview/keys", true},
      {"DELETE", "/voice/rooms/7/group/key-package?device_id=" + kDev, true},
      // refused
      {"GET", "/voice/rooms/12/group/welcome?device_id=" + kDev.substr(1) + "&since=0", false},
      {"GET", "/voice/rooms/12/group/welcome?device_id=" + kDev + "x&since=0", false},
      {"GET", "/voice/rooms/12/group/welcome?since=0&device_id=" + kDev, false},
      {"GET", "/voice/rooms/12/group/welcome?device_id=" + kDev + "&since=0/", false},
      {"GET", "/voice/rooms/12/group/key-package?device_id=" + kDev.substr(0, 21) + "!", false},
      {"GET", "/voice/rooms/12/group/commits?since=", false},
      {"GET", "/voice/rooms/12/group/commits?since=1&x=2", false},
      {"GET", "/voice/rooms//group", false},
      {"GET", "/voice/rooms/1a/group", false},
      {"GET", "/voice/rooms/-1/group", false},
      {"GET", "/voice/device/", false},
      {"GET", "/api/v1/voice/device", false},
      {"GET", "voice/device", false},
      {"GET", "/voice/devices?x=1", false},
      {"GET", "/voice/rooms/12/group/../group", false},
      {"GET", "/voice/rooms/12/group/key-package?device_id=..Ab_-0123456789abcdef", false},
      {"GET", "/voice/rooms/12/group\n", false},
      {"DELETE", "/voice/device", false},
      {"DELETE", "/voice/rooms/7/group/key-package", false},
      {"DELETE", "/voice/rooms/7/group/key-packages", false},
      {"PATCH", "/voice/device", false},
      {"get", "/voice/device", false},
      {"HEAD", "/voice/devices", false},
      {"", "/voice/device", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VoiceKeysRoute(c.method, c.route), c.pass) << c.method << " " << c.route;
  }
  // Every row refuses lower case and PATCH.
  for (const Case& c : cases) {
    // The routes of the passing rows are known to be good, so a refusal below can come from the
    // method alone.
    if (!c.pass) continue;
    EXPECT_FALSE(VoiceKeysRoute("PATCH", c.route)) << c.route;
    EXPECT_FALSE(VoiceKeysRoute("get", c.route)) << c.route;
  }
}

// The path is percent-decoded, its "." and ".." are resolved, and it is encoded again. So
// "/files/x/%2e%2e/y" turns into "/files/x/../y" and then "/files/y", and "/files/..%2F..%2Fetc"
// climbs out of /files and is refused. Dots that mean nothing special, as in "...", come back as
// %2E. The query is passed on as it was, its %2F included.
TEST(ServerFilePaths, CleanUp) {
  struct Case {
    std::string path;
    std::string want;  // "" = refused
  };
  const Case cases[] = {
      {"/files/a/b.png", "/files/a/b.png"},
      {"/files/a/../b", "/files/b"},
      {"/files/./a//b/", "/files/a/b"},
      {"/files/a%20b.png?size=64&x=%2F", "/files/a%20b.png?size=64&x=%2F"},
      {"/files/a%3Fb", "/files/a%3Fb"},      // a decoded "?" stays in its segment
      {"/files/a%23b", "/files/a%23b"},      // and so does "#"
      {"/files/a%2Fb", "/files/a/b"},        // a decoded "/" is one
      {"/files/x/%2e%2e/y", "/files/y"},     // decoded before it is resolved
      {"/files/caf%C3%A9+1.png", "/files/caf%C3%A9+1.png"},
      {"/files/...", "/files/%2E%2E%2E"},
      {"/files/../other", ""},
      {"/files/%2e%2e/other", ""},
      {"/files/a/../../etc/passwd", ""},
      {"/files/..%2F..%2Fetc", ""},
      {"/files/", ""},
      {"/files", ""},
      {"/filesx/a", ""},
      {"/avatars/x", ""},
      {"files/a", ""},
      {"/files/a%zz", ""},
      {"/files/a%2", ""},
      {"//files/a", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CleanFilePath(c.path);
    if (c.want.empty()) {
      // The streamed *got is evaluated when the assertion fails, which is exactly when there is a
      // value to print.
      ASSERT_FALSE(got.ok()) << c.path << " -> " << *got;
      // A broken escape such as "%zz" and a path outside /files share one message, so the text
      // cannot tell them apart.
      EXPECT_EQ(got.error().text(), "not one of the server's files");
    } else {
      ASSERT_TRUE(got.ok()) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

// What stands before the first ";" is trimmed of spaces and tabs, put in lower case, and kept if
// it is a type, one "/" and a subtype made of token characters. A comma has to fail: it ends the
// header of a data URI, so "image/png,AAAA" would push AAAA in front of the real data.
TEST(DataURIType, OnlyAPlainMediaTypePasses) {
  struct Case {
    std::string content_type, want;
  };
  // The fallback for a type that does not pass, so the caller still gets a usable media type and
  // not an error.
  const std::string other = "application/octet-stream";
  // The row with "\0" gives its length explicitly, since a std::string made from the bare literal
  // would stop at the NUL and test plain "image/p".
  const Case cases[] = {
      {"image/png", "image/png"},
      {"Image/PNG", "image/png"},
      {"text/plain; charset=utf-8", "text/plain"},
      {" \timage/gif \t; x=1", "image/gif"},
      {"image/svg+xml", "image/svg+xml"},
      {"application/vnd.a-b_c.d!#$%&'*^`|~", "application/vnd.a-b_c.d!#$%&'*^`|~"},
      {"text/html,<script>alert(1)</script>;x=", other},
      {"image/png,AAAA", other},
      {"image/png base64", other},
      {"image /png", other},
      {"image/png/x", other},
      {"image/", other},
      {"/png", other},
      {"image", other},
      {"", other},
      {";charset=utf-8", other},
      {"image/p\"ng", other},
      {"image/p(n)g", other},
      {std::string("image/p\0ng", 11), other},
      {"image/p\xC3\xA9ng", other},
      {"image/png\r\nX: y", other},
  };
  for (const Case& c : cases) EXPECT_EQ(DataURIType(c.content_type), c.want) << c.content_type;
}

// Each test gets a new service and a new client without a session. Tests call SetSession
// themselves, which lets some of them check the "not connected" error first.
class ServerFiles : public ::testing::Test {
 protected:
  // Declared before core_ and therefore destroyed after it, so the service is still there while
  // the client shuts down.
  fake::FakeService svc_;
  // The cases here are about answers; the files' bounds have tests of their own below, and
  // a loaded, sanitised run may take longer than the usual ones to start a 64 MiB answer.
  Core core_{CoreOptions{.file_answer_limit = std::chrono::minutes(2), .file_stall_limit = std::chrono::minutes(2)}};
};

// VoiceKeys wraps the answer as {"status":…,"body":…} and counts 404 and 409 as success. Its own
// errors are left for calls that get no answer, such as a refused route, so the page has to look
// at the status.
TEST_F(ServerFiles, VoiceKeysHandsBackEveryStatus) {
  struct Case {
    fake::Response answer;
    std::string want;
  };
  // An empty body, blanks, HTML and 9 << 20 = 9437184 bytes of JSON all come back as a null body
  // with the status kept. A null body therefore does not mean that the call failed.
  const Case cases[] = {
      {fake::Json(200, R"({"devices":[1,2]})"), R"({"status":200,"body":{"devices":[1,2]}})"},
      {fake::Json(404, ""), R"({"status":404,"body":null})"},
      {fake::Json(200, "  \n"), R"({"status":200,"body":null})"},
      {fake::Html(200), R"({"status":200,"body":null})"},
      {fake::ApiError(409, "epoch_conflict", "stale epoch", 250),
       R"({"status":409,"body":{"code":"epoch_conflict","message":"stale epoch","retry_after_ms":250}})"},
      {fake::HugeJson(9 << 20), R"({"status":200,"body":null})"},
  };
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  for (const Case& c : cases) {
    // The same pattern is registered again for each row, and the latest handler has to win. The
    // answer is copied into the lambda because svc_ outlives the local table.
    svc_.Route("*", "/api/v1/voice/*", [a = c.answer](const fake::Request&) { return a; });
    Result<std::string> r = core_.VoiceKeys("GET", "/voice/devices", "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

// The order of calls matters: first the refusals that must send nothing, then a call before and a
// call after the language is set.
TEST_F(ServerFiles, VoiceKeysSendsWhatThePageGave) {
  svc_.Route("*", "/api/v1/voice/*", [](const fake::Request&) { return fake::Json(204, ""); });
  EXPECT_EQ(core_.VoiceKeys("GET", "/voice/device", "").error().text(), "not connected");
  CoreTestAccess::SetSession(core_, svc_.url(), "");
  EXPECT_EQ(core_.VoiceKeys("PATCH", "/voice/device", "").error().text(), "not a call key route");
  // Both refusals above happen before anything goes out. This also makes the DELETE below request
  // number 0.
  EXPECT_TRUE(svc_.Requests().empty());

  std::string route = "/voice/rooms/7/group/key-package?device_id=" + kDev;
  ASSERT_TRUE(core_.VoiceKeys("DELETE", route, "").ok());
  core_.SetLanguage("de");
  ASSERT_TRUE(core_.VoiceKeys("POST", "/voice/rooms/7/group/commits", R"({"commit":"AAE"})").ok());
  auto del = svc_.WaitForRequest(0);
  auto post = svc_.WaitForRequest(1);
  ASSERT_TRUE(del && post);
  EXPECT_EQ(del->method, "DELETE");
  // The page gives the route without the "/api/v1" prefix; the client adds it and leaves the query
  // as given.
  EXPECT_EQ(del->target, "/api/v1" + route);
  EXPECT_EQ(*del->header("Authorization"), "Bearer");
  // header() returns a pointer that is null for an absent header, hence nullptr here and a
  // dereference where a value is expected.
  EXPECT_EQ(del->header("Content-Type"), nullptr);
  // SetLanguage ran after this call, so the POST is the one that carries the header.
  EXPECT_EQ(del->header("Accept-Language"), nullptr);
  EXPECT_EQ(del->body, "");
  EXPECT_EQ(post->target, "/api/v1/voice/rooms/7/group/commits");
  EXPECT_EQ(*post->header("Content-Type"), "application/json");
  EXPECT_EQ(*post->header("Accept-Language"), "de");
  EXPECT_EQ(post->body, R"({"commit":"AAE"})");
}

// Reads until Read reports 0 bytes, which marks the end of the body. An error is recorded as a
// test failure and the part read so far is returned; ASSERT macros cannot be used here, as they
// need a function returning void.
std::string ReadAll(http::OpenAnswer& a) {
  std::string out;
  char buf[7000];  // an odd size: pieces never line up with the transfer's
  for (;;) {
    Result<size_t> n = a.Read(buf);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().text();
      return out;
    }
    // The error has to be ruled out first, since a failed Result has no count to look at.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(ServerFiles, OpenFileStreamsTheCleanedPath) {
  // 3 << 20 bytes encode to 4194304 characters, so ReadAll needs at least 600 reads of up to 7000
  // bytes to collect them.
  const std::string body = Base64Encode(std::string(3 << 20, '\x7f'));
  svc_.Route("GET", "/files/*", [&](const fake::Request&) {
    fake::Response r;
    r.headers = {{"Content-Type", "image/png"}, {"Cache-Control", "max-age=60"}};
    r.body = body;
    return r;
  });
  EXPECT_EQ(core_.OpenFile("/files/a").error().text(), "not connected");
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  core_.SetLanguage("fr");
  EXPECT_EQ(core_.OpenFile("/avatars/x").error().text(), "not one of the server's files");

  // "a/.." cancels out, "%3F" stays encoded so that it does not start a query, and the real query
  // follows: "/files/b%3F.png?w=64".
  auto opened = core_.OpenFile("/files/a/../b%3F.png?w=64");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // A reference into what opened holds, so opened has to stay alive as long as this is used.
  http::OpenAnswer& a = **opened;
  EXPECT_EQ(a.status(), 200);
  // The service sent "Content-Type"; finding it in lower case shows that the lookup ignores case.
  ASSERT_NE(a.header("content-type"), nullptr);
  EXPECT_EQ(*a.header("content-type"), "image/png");
  EXPECT_EQ(*a.header("Cache-Control"), "max-age=60");
  EXPECT_EQ(ReadAll(a), body);
  // Request 0 is already the good one, so neither the call without a session nor the refused path
  // reached the service.
  auto req = svc_.WaitForRequest(0);
  EXPECT_EQ(req->target, "/files/b%3F.png?w=64");
  // Token and language are both set by now, yet a file request carries neither, unlike the
  // VoiceKeys calls.
  EXPECT_EQ(req->header("Authorization"), nullptr);
  EXPECT_EQ(req->header("Accept-Language"), nullptr);
}

TEST_F(ServerFiles, OpenFileHandsOnAnyStatusAndStopsWhenClosed) {
  svc_.Route("GET", "/files/missing", [](const fake::Request&) { return fake::Json(404, R"({"message":"gone"})"); });
  svc_.Route("GET", "/files/huge", [](const fake::Request&) { return fake::HugeJson(64 << 20); });
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  // A 404 opens like any other answer, body included. FetchFileDataURI differs: it turns the same
  // status into an error.
  auto missing = core_.OpenFile("/files/missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->status(), 404);
  EXPECT_EQ(ReadAll(**missing), R"({"message":"gone"})");

  auto huge = core_.OpenFile("/files/huge");
  ASSERT_TRUE(huge.ok());
  char buf[1000];
  ASSERT_TRUE((*huge)->Read(buf).ok());
  // The clock starts after the first read, so it measures Close alone, which must not wait for the
  // rest of the 64 << 20 bytes.
  auto start = std::chrono::steady_clock::now();
  (*huge)->Close();  // the rest is never read
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Reading after Close is an error and not 0, so a closed file cannot be taken for one read to
  // its end.
  EXPECT_FALSE((*huge)->Read(buf).ok());
}

// The page may still be reading a file when the client shuts down; the transfer keeps what
// it needs and the reader gets the whole body.
TEST(ServerFilesAtQuit, AnAnswerBeingReadOutlivesTheCore) {
  fake::FakeService svc;
  const std::string body(2 << 20, 'x');
  svc.Route("GET", "/files/*", [&](const fake::Request&) {
    fake::Response r;
    r.body = body;
    return r;
  });
  // Held by pointer so that the client can be destroyed in the middle of the transfer, at a point
  // the test picks.
  auto core = std::make_unique<Core>(CoreOptions{});
  CoreTestAccess::SetSession(*core, svc.url(), "tok");
  auto opened = core->OpenFile("/files/a");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // Destroying the client does not cancel the open answer. CancelWork does, as
  // QuitEndsFilesStillComing shows.
  core.reset();
  EXPECT_EQ(ReadAll(**opened), body);
}

TEST_F(ServerFiles, FetchFileDataURI) {
  // Atomic because the handler may run on a thread of the service while the test reads the count.
  std::atomic<int> hits = 0;
  svc_.Route("GET", "/pics/*", [&](const fake::Request& r) {
    ++hits;
    if (r.path() == "/pics/plain") {
      fake::Response a;
      a.body = "raw";
      return a;
    }
    if (r.path() == "/pics/old") return fake::Json(304, "");
    if (r.path() == "/pics/none") return fake::Json(404, "");
    fake::Response a;
    a.headers = {{"Content-Type", "image/gif"}};
    // The path is part of the bytes, so a cache that mixed up two files would show in the result.
    a.body = "GIF89a" + r.path();
    return a;
  });
  EXPECT_EQ(core_.FetchFileDataURI("/pics/a").error().text(), "not connected");
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");

  EXPECT_EQ(core_.FetchFileDataURI("/pics/a").value(), "data:image/gif;base64," + Base64Encode("GIF89a/pics/a"));
  // A path is resolved against the server's address before the cache is asked, so both spellings
  // share one entry.
  EXPECT_EQ(core_.FetchFileDataURI(svc_.url() + "/pics/a").value(),
            "data:image/gif;base64," + Base64Encode("GIF89a/pics/a"));
  EXPECT_EQ(hits, 1);  // the same full URL, once
  auto req = svc_.WaitForRequest(0);
  EXPECT_EQ(req->header("Authorization"), nullptr);

  // This answer has no Content-Type, which gives the fallback type.
  EXPECT_EQ(core_.FetchFileDataURI("/pics/plain").value(), "data:application/octet-stream;base64," + Base64Encode("raw"));
  EXPECT_EQ(core_.FetchFileDataURI("/pics/old").error().text(), "file fetch failed (304)");
  EXPECT_EQ(core_.FetchFileDataURI("/pics/none").error().text(), "file fetch failed (404)");
  EXPECT_EQ(core_.FetchFileDataURI("/pics/none").error().text(), "file fetch failed (404)");
  // The count is 1 for a, 1 for plain, 1 for old and 2 for none, the last asked twice.
  EXPECT_EQ(hits, 5);  // failures are not cached

  // Three schemes other than http and https, and a path without a leading "/". They fail before
  // any request, so the count below stays at 5.
  for (const char* other : {"file:///etc/passwd", "data:text/plain,hi", "ftp://127.0.0.1/x", "relative/path"}) {
    Result<std::string> r = core_.FetchFileDataURI(other);
    EXPECT_FALSE(r.ok()) << other;
  }
  EXPECT_EQ(hits, 5);
}

// The cache does not drop single old entries: when one more would be too many, it is emptied and
// the new one is stored. Request counts show which fetches were answered from memory.
TEST_F(ServerFiles, TheCacheStartsOverAtItsTwoHundredAndSecondEntry) {
  std::atomic<int> hits = 0;
  svc_.Route("GET", "/pics/*", [&](const fake::Request& r) {
    ++hits;
    fake::Response a;
    a.body = r.path();
    return a;
  });
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  for (int i = 1; i <= 201; ++i) ASSERT_TRUE(core_.FetchFileDataURI("/pics/" + std::to_string(i)).ok());
  EXPECT_EQ(hits, 201);
  // The oldest entry is asked for, as it would be the first to go if entries were dropped one by
  // one.
  ASSERT_TRUE(core_.FetchFileDataURI("/pics/1").ok());
  EXPECT_EQ(hits, 201);  // 201 entries are all kept
  ASSERT_TRUE(core_.FetchFileDataURI("/pics/202").ok());
  EXPECT_EQ(hits, 202);
  // Had the cache been emptied after storing the entry and not before, this would be request 203.
  ASSERT_TRUE(core_.FetchFileDataURI("/pics/202").ok());
  EXPECT_EQ(hits, 202);  // the new entry stays
  ASSERT_TRUE(core_.FetchFileDataURI("/pics/1").ok());
  EXPECT_EQ(hits, 203);  // the old ones went
}

// With bounds small enough for a quick test: files of 1 KiB make data URIs of about
// 1.4 KiB, nine of which fit in 13 KiB and ten do not; one of 1.75 KiB makes a data URI
// larger than any entry may be.
TEST_F(ServerFiles, TheCacheIsBoundInBytes) {
  // In numbers: 1024 bytes encode to 1368 characters, and the prefix
  // "data:application/octet-stream;base64," adds 37, making 1405. Nine take 12645 of the 13312
  // bytes, ten would take 14050. The large file's 1792 bytes encode to 2392 characters, already
  // over the 2048 one entry may have.
  const size_t most = 13 << 10, entry_most = 2 << 10;
  auto hits = std::make_shared<std::atomic<int>>(0);  // the service may outlive a failed test
  svc_.Route("GET", "/pics/*", [hits](const fake::Request& r) {
    ++*hits;
    fake::Response a;
    // The fill is the last character of the path, so the numbered files have equal size but
    // different content.
    a.body = std::string(r.path() == "/pics/large" ? 1792 : 1024, r.path().back());
    return a;
  });
  Core core({.file_cache_bytes = most, .file_cache_entry_most = entry_most});
  CoreTestAccess::SetSession(core, svc_.url(), "tok");
  Result<std::string> large = core.FetchFileDataURI("/pics/large");
  ASSERT_TRUE(large.ok());
  // Checks the premise first: if the data URI did fit, the two requests counted below would prove
  // nothing.
  ASSERT_GT(large->size(), entry_most);
  ASSERT_TRUE(core.FetchFileDataURI("/pics/large").ok());
  EXPECT_EQ(*hits, 2) << "a data URI over the entry bound is not kept";

  *hits = 0;
  size_t one = 0;
  for (int i = 1; i <= 9; ++i) {
    Result<std::string> r = core.FetchFileDataURI("/pics/" + std::to_string(i));
    ASSERT_TRUE(r.ok());
    one = r->size();
  }
  // These two keep the bounds honest: should the prefix or the encoding change size, the test
  // stops here and not at a puzzling count.
  ASSERT_LE(9 * one, most);
  ASSERT_GT(10 * one, most);
  ASSERT_TRUE(core.FetchFileDataURI("/pics/1").ok());
  EXPECT_EQ(*hits, 9) << "nine entries fit";
  // The tenth file would bring the total to 14050 bytes, so the cache is emptied before it is
  // stored. The second call is then answered from memory.
  ASSERT_TRUE(core.FetchFileDataURI("/pics/0").ok());
  ASSERT_TRUE(core.FetchFileDataURI("/pics/0").ok());
  EXPECT_EQ(*hits, 10) << "the tenth is kept";
  ASSERT_TRUE(core.FetchFileDataURI("/pics/1").ok());
  EXPECT_EQ(*hits, 11) << "after the cache started over";
}

// One byte over 64 MiB must give an error; a shortened data URI would look like a complete file.
TEST_F(ServerFiles, AFileLargerThanTheCapIsNotCut) {
  svc_.Route("GET", "/pics/huge", [](const fake::Request&) { return fake::HugeJson((64 << 20) + 1); });
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  EXPECT_EQ(core_.FetchFileDataURI("/pics/huge").error().text(), "file is larger than 64 MiB");
}

// A file may take far longer than the API's bound for a whole exchange as long as its
// bytes keep coming; one whose answer does not begin, or that stops, fails. Bounds meant
// to pass are far above what a loaded machine adds; those meant to fire face silence.
TEST_F(ServerFiles, SlowFilesStreamWholeAndStalledOnesFail) {
  const std::string body = Base64Encode(std::string(300, '\x42'));  // 400 bytes
  svc_.Route("GET", "/files/slow", [body](const fake::Request&) {
    // 400 bytes in pieces of 40 make ten pieces, 100 ms apart.
    return fake::Trickled(40, 100ms, fake::Json(200, body));  // about a second
  });
  svc_.Route("GET", "/files/stuck", [body](const fake::Request&) {
    return fake::Trickled(100, 30s, fake::Json(200, body));  // the head, then nothing
  });
  svc_.Route("GET", "/files/late", [](const fake::Request&) { return fake::Delayed(30s, fake::Json(200, "{}")); });
  // The slow file takes longer than api_timeout, so it would fail if files shared that bound. Its
  // pauses of 100 ms stay far below the stall limit of 5 s.
  Core patient({.api_timeout = 300ms, .file_answer_limit = 10s, .file_stall_limit = 5s});
  CoreTestAccess::SetSession(patient, svc_.url(), "tok");

  auto opened = patient.OpenFile("/files/slow");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(ReadAll(**opened), body);
  Result<std::string> uri = patient.FetchFileDataURI("/files/slow");
  ASSERT_TRUE(uri.ok()) << uri.error().text();
  // The body is itself Base64 text and is encoded once more here, as the client treats it as plain
  // bytes.
  EXPECT_EQ(*uri, "data:application/json;base64," + Base64Encode(body));

  Core quick({.file_answer_limit = 300ms, .file_stall_limit = 300ms});
  CoreTestAccess::SetSession(quick, svc_.url(), "tok");
  const std::string url = svc_.url();
  // The stall ends the body the page reads, or the opening when even the head was late.
  auto stuck = quick.OpenFile("/files/stuck?sig=s1");
  std::optional<Error> err = stuck.ok() ? std::nullopt : std::optional<Error>(stuck.error());
  if (stuck.ok()) {
    char buf[1000];
    // Only an error sets err. A body that ends normally leaves it empty, and the assertion after
    // the loop then fails.
    for (;;) {
      Result<size_t> n = (*stuck)->Read(buf);
      if (!n.ok()) err = n.error();
      if (!n.ok() || *n == 0) break;
    }
  }
  ASSERT_TRUE(err) << "a stalled file ends with an error, not as a complete one";
  EXPECT_EQ(err->text(), "GET \"" + url + "/files/stuck\": nothing moved for 300 ms");
  EXPECT_TRUE(err->is(ErrorKind::stall));

  // The same stall on the other way in: here the client reads the body itself, and the caller gets
  // the error in place of a data URI.
  Result<std::string> stuck_uri = quick.FetchFileDataURI("/files/stuck?sig=s2");
  ASSERT_FALSE(stuck_uri.ok());
  EXPECT_EQ(stuck_uri.error().text(), "GET \"" + url + "/files/stuck\": nothing moved for 300 ms");

  // The stall limit is far above the answer limit, so the message can come from the latter alone.
  // The service waits 30 s before it answers.
  Core waiting({.file_answer_limit = 300ms, .file_stall_limit = 10s});
  CoreTestAccess::SetSession(waiting, svc_.url(), "tok");
  auto late = waiting.OpenFile("/files/late?sig=s3");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "GET \"" + url + "/files/late\": no answer within 300 ms");
}

// Quitting ends files still coming, which no longer have a bound as a whole.
TEST_F(ServerFiles, QuitEndsFilesStillComing) {
  const std::string body(400, 'q');
  svc_.Route("GET", "/files/*", [body](const fake::Request&) {
    return fake::Trickled(1, 100ms, fake::Json(200, body));  // forty seconds
  });
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  auto opened = core_.OpenFile("/files/a");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // FetchFileDataURI blocks until it has the whole file, so it needs its own thread. If an
  // assertion returns early, the future's destructor still waits for that thread.
  auto fetch = std::async(std::launch::async, [&] { return core_.FetchFileDataURI("/files/b"); });
  // Request 0 belongs to OpenFile. Waiting for request 1 makes sure the fetch is under way when
  // CancelWork runs.
  ASSERT_TRUE(svc_.WaitForRequest(1));
  core_.CancelWork();
  // Ten seconds are well short of the forty the body needs, so a fetch that simply finished could
  // not pass.
  ASSERT_EQ(fetch.wait_for(10s), std::future_status::ready);
  Result<std::string> uri = fetch.get();
  ASSERT_FALSE(uri.ok());
  EXPECT_TRUE(uri.error().is(ErrorKind::canceled)) << uri.error().text();
  char buf[1000];
  Result<size_t> n = size_t{0};
  // Bytes that arrived before the cancel may still be handed out, so the loop reads on to the
  // error. An ordinary end would leave n ok and fail the assertion below.
  do {
    n = (*opened)->Read(buf);
  } while (n.ok() && *n > 0);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(ErrorKind::canceled)) << n.error().text();
}

// The query of a file link may be its signature: failures name the file without it.
TEST_F(ServerFiles, FailuresNameTheFileWithoutItsQuery) {
  svc_.Route("GET", "/files/*", [](const fake::Request&) { return fake::Reset(); });
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  auto opened = core_.OpenFile("/files/a.png?sig=secret&exp=1");
  ASSERT_FALSE(opened.ok());
  // rfind from position 0 that returns 0 means "starts with". The reason after the colon comes
  // from the failed connection and is left open.
  EXPECT_EQ(opened.error().text().rfind("GET \"" + svc_.url() + "/files/a.png\": ", 0), 0u) << opened.error().text();
  // A full URL this time, with a fragment as well; the message must drop both the query and "#x".
  Result<std::string> uri = core_.FetchFileDataURI(svc_.url() + "/files/b.png?sig=secret#x");
  ASSERT_FALSE(uri.ok());
  EXPECT_EQ(uri.error().text().rfind("GET \"" + svc_.url() + "/files/b.png\": ", 0), 0u) << uri.error().text();
  EXPECT_EQ(svc_.Requests().at(0).query(), "sig=secret&exp=1") << "the request itself keeps its query";
}

}  // namespace
}  // namespace orvy::core
