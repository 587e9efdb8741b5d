// Core's request operations against the fake service: the headers each one sends and
// the answer rule with each one's differences.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/base64.h"
#include "core/answer.h"
#include "core/core.h"
#include "core/json.h"
#include "core/core_test_access.h"
#include "core/multipart_check.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"

namespace orvy::core {
namespace {

using namespace std::chrono_literals;

// One request operation, reduced to what the tables compare: the bytes or raw JSON
// of a success, or the error.
struct Op {
  // Also a key: TheAnswerRule looks operations up by this name, and NoAnswer singles out
  // UploadBody with it.
  std::string name;
  std::function<Result<std::string>(Core&)> call;
  std::string method;
  std::string target;
  std::string content_type;  // "" = none; "multipart" = the form's
  bool bearer_always;        // Authorization also without a token
  bool language;             // Accept-Language when set
  std::string body;          // "" = none, "form" = a multipart form
};

// Makes Fetch's result fit Op::call. An absent value, which is what a 404 gives, becomes
// "<nothing>", so it stays distinct from the empty string of an empty 200.
Result<std::string> Flat(Result<std::optional<std::string>> r) {
  if (!r) return std::move(r).error();
  return r->value_or("<nothing>");
}

// The escapes in the targets (%2E, a%2Fb) must reach the service as written; decoding them on the
// way would change which resource is named.
std::vector<Op> Ops() {
  return {
      {"REST", [](Core& c) { return c.REST("GET", "/api/v1/channels/7/messages?limit=50&before=%2E"); }, "GET",
       "/api/v1/channels/7/messages?limit=50&before=%2E", "", false, true, ""},
      {"REST body", [](Core& c) { return c.REST("POST", "/api/v1/channels/7/messages", Json{{"content", "hi"}}); },
       "POST", "/api/v1/channels/7/messages", "application/json", false, true, R"({"content":"hi"})"},
      {"SetChannelStatus",
       [](Core& c) -> Result<std::string> {
         // Sent raw, ".." would be a step up in the path, so the channel is expected as %2E%2E. A
         // Status carries no value, so success is reported as "ok".
         Status s = c.SetChannelStatus("..", "brb");
         if (!s) return s.error();
         return std::string("ok");
       },
       "PUT", "/api/v1/channels/%2E%2E/status", "application/json", false, true, R"({"status":"brb"})"},
      {"SetBirthDate", [](Core& c) { return c.SetBirthDate("2000-02-29", "pw"); }, "PUT",
       "/api/v1/account/birth-date", "application/json", false, true,
       R"({"birth_date":"2000-02-29","password":"pw"})"},
      {"PostMultipart",
       [](Core& c) {
         // File contents are passed as base64, here "UE5H" for the bytes PNG.
         return c.PostMultipart("/api/v1/guilds/1/flairs", {{"name", "gold"}}, {{"f.png", "image/png", "UE5H", ""}});
       },
       "POST", "/api/v1/guilds/1/flairs", "multipart", true, false, "form"},
      {"Fetch", [](Core& c) { return Flat(c.Fetch("/api/v1/previews/a%2Fb")); }, "GET", "/api/v1/previews/a%2Fb", "",
       true, false, ""},
      {"UploadBody", [](Core& c) { return c.UploadBody("/api/v1/users/@me/avatar", "PNGBYTES"); }, "PUT",
       "/api/v1/users/@me/avatar", "", true, false, "PNGBYTES"},
  };
}

// Each test gets a new service and a new Core that is not connected. A test that wants requests to
// go out first calls CoreTestAccess::SetSession with the server's URL and a token.
class CoreRest : public ::testing::Test {
 protected:
  // Makes every API path give this answer. The handler runs after Use has returned, so it holds
  // its own copy. A later call replaces the answer, which TheAnswerRule relies on from case to
  // case.
  void Use(fake::Response answer) {
    svc_.Route("*", "/api/v1/*", [answer](const fake::Request&) { return answer; });
  }
  // The text with "$SVC" replaced by the service's base URL.
  std::string Fill(std::string text) const {
    // The service's port is known only at run time, so expected texts name it as "$SVC". The loop
    // ends because the URL put in does not contain "$SVC" itself.
    for (size_t at; (at = text.find("$SVC")) != std::string::npos;) text.replace(at, 4, svc_.url());
    return text;
  }
  // Declared before core_, so it is destroyed after it and the server outlives the client that
  // talks to it.
  fake::FakeService svc_;
  Core core_{CoreOptions{}};
};

TEST_F(CoreRest, EachOperationSendsItsHeaders) {
  Use(fake::Json(200, "{}"));
  // Index of the next request, counted across all the loops: 7 operations with 2 tokens and 2
  // languages make 28. Each call must therefore send exactly one request, or the later checks
  // would look at the wrong one.
  size_t seen = 0;
  for (const Op& op : Ops()) {
    for (std::string token : {"", "tok"}) {
      for (std::string lang : {"", "sv-SE"}) {
        SCOPED_TRACE(op.name + " token=" + token + " lang=" + lang);
        CoreTestAccess::SetSession(core_, svc_.url(), token);
        core_.SetLanguage(lang);
        Result<std::string> got = op.call(core_);
        ASSERT_TRUE(got.ok()) << got.error().text();
        auto req = svc_.WaitForRequest(seen++);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->method, op.method);
        EXPECT_EQ(req->target, op.target);

        const std::string* auth = req->header("Authorization");
        if (!token.empty()) {
          ASSERT_NE(auth, nullptr);
          EXPECT_EQ(*auth, "Bearer tok");
        } else if (op.bearer_always) {
          ASSERT_NE(auth, nullptr);  // "Bearer " with nothing after it
          // Spaces around a header value are not part of it in HTTP, so the service reports it
          // without the trailing one.
          EXPECT_EQ(*auth, "Bearer");
        } else {
          EXPECT_EQ(auth, nullptr);
        }

        const std::string* al = req->header("Accept-Language");
        if (op.language && !lang.empty()) {
          ASSERT_NE(al, nullptr);
          EXPECT_EQ(*al, lang);
        } else {
          // Reached with no language set, and also with one set for the operations that do not
          // pass it on: PostMultipart, Fetch and UploadBody.
          EXPECT_EQ(al, nullptr);
        }

        const std::string* ct = req->header("Content-Type");
        if (op.content_type.empty()) {
          EXPECT_EQ(ct, nullptr);
        } else if (op.content_type == "multipart") {
          ASSERT_NE(ct, nullptr);
          EXPECT_EQ(ct->rfind("multipart/form-data; boundary=", 0), 0u) << *ct;
        } else {
          ASSERT_NE(ct, nullptr);
          EXPECT_EQ(*ct, op.content_type);
        }
        // A form's body contains its boundary, so it can't be compared with a fixed text;
        // MultipartForm checks it in full.
        if (op.body != "form") {
          EXPECT_EQ(req->body, op.body);
        }
      }
    }
  }
}

TEST_F(CoreRest, TheAnswerRule) {
  const std::string huge(9 << 20, 'a');
  struct Case {
    std::string what;
    fake::Response answer;
    // What each operation gives, by name; "!" in front means an error with that text.
    std::map<std::string, std::string> want;
  };
  const std::string unexpected = "!unexpected server response";
  // Half of the 13 announced bytes came.
  auto cut = [](const std::string& target) {
    // CutShort sends 13 / 2 = 6 bytes, which leaves 7. The wording after the URL is curl's own.
    return "GET \"$SVC" + target + "\": transfer closed with 7 bytes remaining to read";
  };
  // The rows show where the operations part: REST turns an empty success into null, while the
  // others give no bytes. Fetch alone accepts an answer that isn't JSON and alone takes a 404 for
  // an absent value. An answer over the cap, 9 MiB against 8, is an error even for Fetch, since
  // part of a file must not pass for the whole.
  const Case cases[] = {
      {"empty success", fake::Json(200, ""),
       {{"REST", "null"}, {"PostMultipart", ""}, {"Fetch", ""}, {"UploadBody", ""}}},
      {"json success", fake::Json(201, R"({"id":"5"})"),
       {{"REST", R"({"id":"5"})"}, {"PostMultipart", R"({"id":"5"})"}, {"Fetch", R"({"id":"5"})"},
        {"UploadBody", R"({"id":"5"})"}}},
      {"not json", fake::Json(200, "<html>ok</html>"),
       {{"REST", unexpected}, {"PostMultipart", unexpected}, {"Fetch", "<html>ok</html>"}, {"UploadBody", unexpected}}},
      {"cut at 8 MiB", fake::HugeJson(9 << 20),
       {{"REST", unexpected}, {"PostMultipart", unexpected}, {"Fetch", unexpected}, {"UploadBody", unexpected}}},
      {"service error", fake::ApiError(429, "rate_limited", "slow down", 1500),
       {{"REST", "!slow down"}, {"PostMultipart", "!slow down"}, {"Fetch", "!slow down"}, {"UploadBody", "!slow down"}}},
      {"empty message", fake::ApiError(400, "bad", ""),
       {{"REST", "!server error (400)"}, {"PostMultipart", "!server error (400)"}, {"Fetch", "!server error (400)"},
        {"UploadBody", "!server error (400)"}}},
      {"html 502", fake::Html(502),
       {{"REST", "!server error (502)"}, {"PostMultipart", "!server error (502)"}, {"Fetch", "!server error (502)"},
        {"UploadBody", "!server error (502)"}}},
      {"404", fake::ApiError(404, "not_found", "not found"),
       {{"REST", "!not found"}, {"PostMultipart", "!not found"}, {"Fetch", "<nothing>"}, {"UploadBody", "!not found"}}},
      {"read failure", fake::CutShort(fake::Json(200, R"(["abc","def"])")),
       // REST and Fetch report the read; the others take the half that came, which is no JSON.
       {{"REST", "!" + cut("/api/v1/channels/7/messages?limit=50&before=%2E")},
        {"PostMultipart", unexpected},
        {"Fetch", "!" + cut("/api/v1/previews/a%2Fb")},
        {"UploadBody", unexpected}}},
  };
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  std::map<std::string, Op> ops;
  // The pair builds its key before its value, so the name is copied while op is still intact and
  // only then is op moved.
  for (Op& op : Ops()) ops.emplace(op.name, std::move(op));
  for (const Case& c : cases) {
    Use(c.answer);
    for (const auto& [name, want] : c.want) {
      SCOPED_TRACE(c.what + ": " + name);
      Result<std::string> got = ops.at(name).call(core_);
      // An empty expectation is a success with no bytes, not an error.
      if (want.empty() || want[0] != '!') {
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, want);
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), Fill(want.substr(1)));
      if (c.what == "service error") {
        // The error keeps the service's fields and not just its message, so a caller can still
        // read the code and the wait of 1500 ms.
        const APIError* api = got.error().api();
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(*api, (APIError{"rate_limited", "slow down", 1500}));
        EXPECT_EQ(Dump(APIErrorJSON(*api)), R"({"code":"rate_limited","message":"slow down","retry_after_ms":1500})");
      }
    }
  }
}

TEST_F(CoreRest, NoAnswer) {
  // The inner service is destroyed at the end of the block, which leaves a port that was just in
  // use but has no listener, so connecting to it is refused.
  uint16_t dead_port;
  {
    fake::FakeService gone;
    dead_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port);
  svc_.Route("*", "/api/v1/*", [](const fake::Request&) { return fake::Reset(); });
  // Two ways to get no answer: the first base refuses the connection, the second accepts it and
  // then resets it. Both must look the same to the caller.
  for (const std::string& base : {dead, svc_.url()}) {
    CoreTestAccess::SetSession(core_, base, "tok");
    for (const Op& op : Ops()) {
      SCOPED_TRACE(base + " " + op.name);
      Result<std::string> got = op.call(core_);
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(ErrorKind::network));
      const std::string& text = got.error().text();
      // UploadBody hands on the client's own error; the rest say what the page recognises.
      std::string want = op.name == "UploadBody" ? "PUT \"" + base : "cannot reach the server: " + op.method + " \"";
      // rfind with position 0 tests for a prefix. The rest of the text tells the cause and differs
      // between the two bases.
      EXPECT_EQ(text.rfind(want, 0), 0u) << text;
    }
  }
}

TEST_F(CoreRest, TimeOutIsNoAnswer) {
  // A Core of its own, because the time limit is set at construction. The answer is held for 30 s,
  // so the 200 ms limit is certain to run out first.
  Core quick({.api_timeout = 200ms});
  CoreTestAccess::SetSession(quick, svc_.url(), "tok");
  Use(fake::Delayed(30s, fake::Json(200, "{}")));
  Result<std::string> got = quick.REST("GET", "/api/v1/users/@me");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("cannot reach the server: ", 0), 0u) << got.error().text();
}

TEST_F(CoreRest, NotConnectedSendsNothing) {
  Use(fake::Json(200, "{}"));
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    Result<std::string> got = op.call(core_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "not connected");
  }
  // Counting connections rather than requests also rules out one that was opened and then left
  // unused.
  EXPECT_EQ(svc_.Connections(), 0u);
}

TEST_F(CoreRest, AMalformedURLIsReturnedAsItIs) {
  // The space makes the URL invalid, so no server was tried. The error must not carry the words
  // that the page reads as an unreachable server.
  Result<std::string> got = CoreTestAccess::DoJSON(core_, "GET", "http://127.0.0.1:1/a b", "", nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().find("cannot reach the server"), std::string::npos) << got.error().text();
}

TEST_F(CoreRest, APageLanguageCannotAddHeaders) {
  Use(fake::Json(200, "{}"));
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  // Written out as it is, the line break would end Accept-Language and make X-Admin a header of
  // its own. The whole request is refused, and before a connection is opened.
  core_.SetLanguage("sv\r\nX-Admin: yes");
  Result<std::string> got = core_.REST("GET", "/api/v1/users/@me");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid header field value for \"Accept-Language\"");
  EXPECT_EQ(svc_.Connections(), 0u);
}

TEST_F(CoreRest, MultipartForm) {
  Use(fake::Json(200, "{}"));
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  // The first part has a quote and a backslash in its file name, which come out escaped with a
  // backslash. The second has a line break there, which becomes %0D%0A and so cannot begin a new
  // part header. Its empty type falls back to application/octet-stream and its empty field name to
  // "files".
  std::vector<FilePart> parts = {
      {"a\"b\\c.png", "image/png", Base64Encode("first"), "icon"},
      {"evil.png\r\nContent-Type: text/html", "", Base64Encode(std::string("\0\1\2", 3)), ""},
  };
  Result<std::string> got = core_.PostMultipart("/api/v1/guilds/1/flairs", {{"z", "last"}, {"a", "first"}}, parts);
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto req = svc_.WaitForRequest(0);
  ASSERT_TRUE(req);
  std::string ct = *req->header("Content-Type");
  // The boundary is taken from the header, where 9 is the length of "boundary=".
  std::string b = ct.substr(ct.find("boundary=") + 9);
  // Fields come out sorted by name, a before z although z was given first, and the files follow in
  // the order given. The last content begins with a zero byte, so its length of 3 is given
  // explicitly.
  EXPECT_EQ(req->body,
            "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\nlast\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"icon\"; filename=\"a\\\"b\\\\c.png\"\r\n"
                "Content-Type: image/png\r\n\r\nfirst\r\n--" +
                b +
                "\r\nContent-Disposition: form-data; name=\"files\"; "
                "filename=\"evil.png%0D%0AContent-Type: text/html\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                std::string("\0\1\2", 3) + "\r\n--" + b + "--\r\n");
}

// Python's own MIME parser reads the form back: names, escaped file names and bytes.
TEST_F(CoreRest, MultipartFormReadsBackWithAnIndependentParser) {
  Use(fake::Json(200, "{}"));
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  // The second content starts like a boundary line, "\r\n--x", and ends in a zero byte. A reader
  // that stopped at either would report fewer than its 6 bytes.
  std::vector<FilePart> parts = {
      {"say \"hi\" \\ bye.png", "image/png", Base64Encode("\x89PNG"), "icon"},
      {"plain.bin", "", Base64Encode(std::string("\r\n--x\0", 6)), ""},
  };
  ASSERT_TRUE(core_.PostMultipart("/api/v1/guilds/1/flairs", {{"name", "gold"}}, parts).ok());
  auto req = svc_.WaitForRequest(0);
  ASSERT_TRUE(req);
  // Contents are compared by length and SHA-256, because bytes such as 0x89 are not valid UTF-8
  // and could not stand in a JSON string.
  Json got = testing::ParseMultipart(*req->header("Content-Type"), req->body);
  EXPECT_EQ(got, Json::parse(R"([
    {"name": "name", "filename": null, "type": null, "length": 4, "sha256": ")" + testing::Sha256Hex("gold") + R"("},
    {"name": "icon", "filename": "say \"hi\" \\ bye.png", "type": "image/png", "length": 4,
     "sha256": ")" + testing::Sha256Hex("\x89PNG") + R"("},
    {"name": "files", "filename": "plain.bin", "type": "application/octet-stream", "length": 6,
     "sha256": ")" + testing::Sha256Hex(std::string("\r\n--x\0", 6)) + R"("}])"));
}

TEST_F(CoreRest, AnAttachmentThatDoesNotDecodeSendsNothing) {
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  // "QUJD" is a complete group and decodes to ABC; the star after it is at offset 4, counted from
  // zero, which is the number in the error. Contents are decoded before anything is sent, so one
  // bad file stops the whole form.
  Result<std::string> got = core_.PostMultipart("/api/v1/guilds/1/flairs", {}, {{"pic.png", "", "QUJD*", ""}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "attachment pic.png: illegal base64 data at input byte 4");
  EXPECT_EQ(svc_.Connections(), 0u);
}

TEST_F(CoreRest, DoJSONTalksToTheGivenServer) {
  fake::FakeService other;
  other.Route("POST", "/api/v1/auth/login", [](const fake::Request&) { return fake::Json(200, R"({"token":"t"})"); });
  CoreTestAccess::SetSession(core_, svc_.url(), "current");
  Json body = {{"username", "u"}};
  // The empty argument is the token for this call. The session's own token, "current", belongs to
  // the other server and must not be sent here, not even as a bare "Bearer".
  Result<std::string> got =
      CoreTestAccess::DoJSON(core_, "POST", other.url() + "/api/v1/auth/login", "", &body);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, R"({"token":"t"})");
  auto req = other.WaitForRequest(0);
  EXPECT_EQ(req->header("Authorization"), nullptr);
  EXPECT_EQ(svc_.Connections(), 0u);
}

TEST(CoreTls, PinnedCertificateAndWrongName) {
  struct Case {
    std::string cert_host;
    bool ok;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"wrong.example", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert_host);
    // The certificate's name is fixed when the service is built, so each case needs its own
    // service and a Core that trusts that certificate. In the second case trust alone is not
    // enough, because the name doesn't match the host in the URL.
    fake::FakeService svc({.tls = true, .tls_host = c.cert_host});
    svc.Route("GET", "/api/v1/users/@me", [](const fake::Request&) { return fake::Json(200, R"({"id":"1"})"); });
    Core core({.tls_ca_pem = svc.ca_pem()});
    CoreTestAccess::SetSession(core, svc.url(), "tok");
    Result<std::string> got = core.REST("GET", "/api/v1/users/@me");
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, R"({"id":"1"})");
    } else {
      ASSERT_FALSE(got.ok());
      // A failed TLS check is reported like a server that cannot be reached, with the cause after
      // the prefix.
      EXPECT_EQ(got.error().text().rfind("cannot reach the server: ", 0), 0u) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace orvy::core

namespace orvy::core {
namespace {

// Requests from many threads share the two clients and the session fields.
TEST(CoreConcurrency, ManyRequestsAtOnce) {
  fake::FakeService svc;
  // The path comes back as a JSON string, so an answer that reached the wrong thread would show,
  // and REST accepts it as JSON.
  svc.Route("GET", "/api/v1/*", [](const fake::Request& r) { return fake::Json(200, "\"" + r.path() + "\""); });
  Core core{CoreOptions{}};
  CoreTestAccess::SetSession(core, svc.url(), "tok");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Writes the language that other threads' requests are reading at the same moment, so both
        // sides of the shared session fields are exercised.
        core.SetLanguage(t % 2 ? "sv" : "en");
        std::string path = "/api/v1/t" + std::to_string(t) + "/" + std::to_string(i);
        Result<std::string> got = core.REST("GET", path);
        if (got.ok() && *got == "\"" + path + "\"") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 10 requests each; a failed request or a mixed-up answer leaves the count below
  // 80.
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(svc.Connections(), 8u + 8u);  // handles are reused, at most one pool's worth beyond the threads
}

}  // namespace
}  // namespace orvy::core
