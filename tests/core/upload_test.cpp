// PostFiles against the fake service: the body read back by Python's email package,
// the exact length, progress, files changing underway, stalls, cancels and answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "common/text.h"
#include "core/core.h"
#include "core/json.h"
#include "core/core_test_access.h"
#include "core/multipart_check.h"
#include "core/temp_dir.h"
#include "core/upload_form.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"

namespace orvy::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRoute = "/api/v1/channels/7/messages";

// The same size and seed give the same bytes on each run, so a failure can be repeated. The
// planted line ends start at offset 0 and return every 997 bytes; the i + 4 < n limit keeps them
// inside the string, so its size never changes.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  // Things a careless reader would trip over: line ends and boundary-like dashes.
  for (size_t i = 0; i + 4 < n; i += 997) s.replace(i, 4, "\r\n--");
  return s;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// when the function returns. An existing file is replaced.
void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The tests set the session directly through CoreTestAccess, without a sign-in, and let PostFiles
// send files from dir_ to a route on svc_.
class Upload : public ::testing::Test {
 protected:
  // The real stall limit: a loaded machine (or a sanitiser) must not turn a slow
  // upload into a stalled one. The stall test brings its own short limit.
  Core core_{CoreOptions{}};
  fake::FakeService svc_;
  orvy::testing::TempDir dir_;
  // Writing the same name again restores the file's contents, which the loop over changing files
  // relies on.
  fs::path Put(const std::string& name, std::string_view bytes) {
    fs::path p = dir_.path() / name;
    WriteFile(p, bytes);
    return p;
  }
};

// Follows one upload from the arguments to the parsed parts, with names and contents chosen to
// break careless quoting: quotes, backslashes, line breaks, semicolons, non-ASCII letters, an
// empty file and text that looks like a boundary.
TEST_F(Upload, TheBodyIsExactlyWhatWasAnnouncedAndReadsBack) {
  svc_.Route("POST", kRoute, [](const fake::Request&) { return fake::Json(200, R"({"id":"42"})"); });
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  core_.SetLanguage("sv-SE");
  const std::string big = Noise(300 << 10, 1);
  const std::string small = "hello\r\n--not-a-boundary\r\n";
  std::vector<FormFile> files = {
      {"files", "weird \"name\"\\.bin", "", Put("a.bin", big).string()},
      {"files", "\xE5\x90\x8D\xE5\x89\x8D.png", "image/png", Put("empty.png", "").string()},
      {"attach\nment", "semi;colon=x.txt", "text/plain; charset=utf-8", Put("c.txt", small).string()},
  };
  // The map sorts by bytes, so "Z" (0x5A) comes before "a" (0x61), and the accented name, which
  // starts with 0xC3, comes after all the ASCII ones.
  std::map<std::string, std::string> fields = {
      {"b", "2"}, {"a", "1"}, {"Z", "upper"}, {"\xC3\xA9", "accent"}, {"na\"me", "q\\uote"}, {"line\r\nbreak", "v"},
      {"content", std::string(70000, 'c')}};
  uint64_t progressed = 0;
  Result<std::string> r = core_.PostFiles(nullptr, kRoute, fields, files,
                                          [&](std::string_view bytes) { progressed += bytes.size(); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, R"({"id":"42"})");
  // Progress counts the bytes of the files alone, not the fields or part headers: 307200 + 25 =
  // 307225 here, less than the Content-Length.
  EXPECT_EQ(progressed, big.size() + small.size());

  auto req = svc_.WaitForRequest(0);
  ASSERT_TRUE(req);
  ASSERT_NE(req->header("Content-Length"), nullptr);
  // The length is announced before the files are read, so it must be worked out exactly in
  // advance. The absent Transfer-Encoding below shows that the body is not sent in chunks instead.
  EXPECT_EQ(*req->header("Content-Length"), std::to_string(req->body.size()));
  EXPECT_EQ(req->header("Transfer-Encoding"), nullptr);
  EXPECT_EQ(req->header("Expect"), nullptr);
  EXPECT_EQ(*req->header("Authorization"), "Bearer tok");
  EXPECT_EQ(*req->header("Accept-Language"), "sv-SE");
  const std::string& ct = *req->header("Content-Type");
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;

  Json parts = orvy::testing::ParseMultipart(ct, req->body);
  // A null filename marks a plain field and is compared as such, while a null type means that the
  // type is not checked.
  struct Want {
    std::string name;
    Json filename;
    Json type;
    std::string content;
  };
  // Fields in byte order of their names, then the files in the given order; CR and LF
  // in names arrive percent-encoded.
  const Want want[] = {
      {"Z", nullptr, nullptr, "upper"},
      {"a", nullptr, nullptr, "1"},
      {"b", nullptr, nullptr, "2"},
      {"content", nullptr, nullptr, std::string(70000, 'c')},
      {"line%0D%0Abreak", nullptr, nullptr, "v"},
      {"na\"me", nullptr, nullptr, "q\\uote"},
      {"\xC3\xA9", nullptr, nullptr, "accent"},
      {"files", "weird \"name\"\\.bin", "application/octet-stream", big},
      {"files", "\xE5\x90\x8D\xE5\x89\x8D.png", "image/png", ""},
      {"attach%0Ament", "semi;colon=x.txt", "text/plain", small},
  };
  ASSERT_EQ(parts.size(), std::size(want)) << parts.dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i]["name"], want[i].name);
    EXPECT_EQ(parts[i]["filename"], want[i].filename);
    if (!want[i].type.is_null()) {
      EXPECT_EQ(parts[i]["type"], want[i].type);
    }
    // Length and hash stand in for the content, which keeps the parsed result small and copes with
    // bytes that are no valid text.
    EXPECT_EQ(parts[i]["length"], want[i].content.size());
    EXPECT_EQ(parts[i]["sha256"], orvy::testing::Sha256Hex(want[i].content));
  }
}

// The reader hands out the same body whatever pieces the transport asks for: pieces that
// end inside a boundary, a header or a file, and pieces that span several parts.
TEST_F(Upload, TheBodyReadsTheSameInAnyPieces) {
  const std::string a = Noise(200000, 6), c = Noise(70001, 7);
  // The form is planned once and each reader below starts again from the same plan. The boundary
  // therefore stays the same, and the bodies can be compared byte for byte.
  Result<UploadForm> form = PlanForm({{"content", "hi"}, {"empty", ""}},
                                     {{"files", "a.bin", "", Put("a", a).string()},
                                      {"files", "b.txt", "text/plain", Put("b", "").string()},
                                      {"more", "c.bin", "", Put("c", c).string()}});
  ASSERT_TRUE(form.ok()) << form.error().text();
  std::string first;
  // One byte at a time stops at each possible place, and 7 falls out of step with the parts. A
  // piece of 1 MiB is larger than the whole body, so a single read may run across all of it.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    uint64_t progressed = 0;
    FormReader reader(*form, [&](std::string_view bytes) { progressed += bytes.size(); });
    std::string body, buf(piece, '\0');
    for (;;) {
      Result<size_t> n = reader.Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().text();
      // Zero bytes means the end of the body, so Read must not return zero at the empty file, or
      // the last part would be lost.
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    EXPECT_EQ(body.size(), form->length);
    EXPECT_EQ(reader.taken(), form->length);
    EXPECT_EQ(progressed, a.size() + c.size());
    // The first round checks the body by parsing it; later rounds only have to equal that one.
    // Parts 0 and 1 are the fields, so the files are parts 2 to 4.
    if (first.empty()) {
      first = body;
      Json parts = orvy::testing::ParseMultipart("multipart/form-data; boundary=" + form->boundary, body);
      ASSERT_EQ(parts.size(), 5u) << parts.dump();
      EXPECT_EQ(parts[2]["sha256"], orvy::testing::Sha256Hex(a));
      EXPECT_EQ(parts[3]["length"], 0);
      EXPECT_EQ(parts[4]["sha256"], orvy::testing::Sha256Hex(c));
    } else {
      EXPECT_EQ(body, first);
    }
  }
}

// The fake reports how many body bytes it received, which must equal the announced length for a
// file of 5 MiB as well.
TEST_F(Upload, RunsTheSameWithoutAProgressWriterOrAToken) {
  svc_.Route("POST", kRoute, [](const fake::Request& r) {
    return fake::Json(200, "{\"got\":" + std::to_string(r.body.size()) + "}");
  });
  CoreTestAccess::SetSession(core_, svc_.url(), "");
  Result<std::string> r = core_.PostFiles(nullptr, kRoute, {}, {{"file", "f", "", Put("f", Noise(5 << 20, 2)).string()}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto req = svc_.WaitForRequest(0);
  EXPECT_EQ(*r, "{\"got\":" + *req->header("Content-Length") + "}");
  // An empty token still sends the header, with nothing after the scheme. No language was set on
  // this Core, so that header is missing altogether.
  EXPECT_EQ(*req->header("Authorization"), "Bearer");
  EXPECT_EQ(req->header("Accept-Language"), nullptr);
}

// The plan fixes each file's size before the first byte goes out, and the second file is opened
// only when its turn comes. A change made in between therefore shows up while sending, after the
// length was announced.
TEST_F(Upload, FilesThatChangeUnderway) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // done to the second file while the first goes out
    std::string want;                            // error text; "" for success
  };
  // The second file is planned with 10 bytes. Grown to 14 it still sends the first 10, which keeps
  // the announced length true; cut to 3 it cannot fill its 10 bytes, so the upload has to fail.
  const Case cases[] = {
      {"grown: only the planned bytes go", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "MORE"; }, ""},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 3); }, "upload interrupted: %s: unexpected EOF"},
      {"removed", [](const fs::path& p) { fs::remove(p); },
       "upload interrupted: open %s: No such file or directory"},
  };
  svc_.Route("POST", kRoute, [](const fake::Request&) { return fake::Json(200, "{}"); });
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearRequests();
    // At 3 MiB the first file takes many reads, so its first progress call comes well before the
    // second file is opened.
    fs::path first = Put("first", Noise(3 << 20, 3));
    fs::path second = Put("second", "0123456789");
    bool changed = false;
    Result<std::string> r = core_.PostFiles(nullptr, kRoute, {}, {{"f", "1", "", first}, {"f", "2", "", second}},
                                            [&](std::string_view) {
                                              // Progress is reported many times, but the change
                                              // must happen once, or "MORE" would be added again
                                              // and again.
                                              if (!changed) c.change(second);
                                              changed = true;
                                            });
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      auto req = svc_.WaitForRequest(0);
      Json parts = orvy::testing::ParseMultipart(*req->header("Content-Type"), req->body);
      EXPECT_EQ(parts[1]["sha256"], orvy::testing::Sha256Hex("0123456789"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), Sprintf(c.want.c_str(), second.c_str()));
    }
  }
}

// The fake accepts the request but does not read the body, so the sending side stops once the
// buffers in between are full. The 16 MiB file is there to be larger than those buffers.
TEST_F(Upload, NothingGoingOutEndsTheUpload) {
  svc_.RouteReadNothing("POST", kRoute);
  // This Core has its own short limit so that the test ends soon; the fixture's Core keeps the
  // default.
  Core quick({.upload_stall_limit = 800ms});
  CoreTestAccess::SetSession(quick, svc_.url(), "tok");
  auto start = std::chrono::steady_clock::now();
  Result<std::string> r = quick.PostFiles(nullptr, kRoute, {{"content", "hi"}},
                                          {{"files", "big", "", Put("big", Noise(16 << 20, 4)).string()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "upload interrupted: nothing went out for a while");
  EXPECT_TRUE(r.error().is(ErrorKind::stall));
  // Checks only the lower bound: giving up before the limit would be wrong, while a slow machine
  // may well take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

// As the service reads nothing, the upload cannot finish by itself, and the cancel arrives while
// it is still sending.
TEST_F(Upload, TheCallerCancels) {
  svc_.RouteReadNothing("POST", kRoute);
  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  CancelPtr cancel = CancelSignal::Make();
  // The file is written before the upload thread starts, so that thread finds it complete.
  const std::string big = Put("big", Noise(16 << 20, 5)).string();
  auto upload =
      std::async(std::launch::async, [&] { return core_.PostFiles(cancel, kRoute, {}, {{"files", "big", "", big}}); });
  bool sent = svc_.WaitForRequest(0, 60s).has_value();
  cancel->Cancel();  // also when the request never came: the upload must not outlive the test
  ASSERT_TRUE(sent);
  // The cancel has to end the blocked upload promptly. The 20 seconds leave room for a slow
  // machine and stay well apart from waiting for a normal end.
  ASSERT_EQ(upload.wait_for(20s), std::future_status::ready);
  Result<std::string> r = upload.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "upload canceled: canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::canceled));
}

// Goes through the failures in the order an upload meets them: no session, a missing file, a
// refusal by the service, answers that cannot be used, a broken connection and no server at all.
TEST_F(Upload, FailuresBeforeAndAfterTheRequest) {
  fs::path file = Put("f", "bytes");
  EXPECT_EQ(core_.PostFiles(nullptr, kRoute, {}, {{"f", "f", "", file}}).error().text(), "not connected");

  CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  std::string missing = (dir_.path() / "missing").string();
  EXPECT_EQ(core_.PostFiles(nullptr, kRoute, {}, {{"f", "f", "", missing}}).error().text(),
            "stat " + missing + ": No such file or directory");
  // The missing file is noticed while the form is planned, so the service must not have seen any
  // request.
  EXPECT_TRUE(svc_.Requests().empty());

  // An error in the service's own format keeps its text and code. The HTML pages below have
  // neither, so a 502 is reported by its status and a 200 as an unexpected response.
  svc_.Route("POST", kRoute, [](const fake::Request&) { return fake::ApiError(413, "too_big", "file too large"); });
  Result<std::string> r = core_.PostFiles(nullptr, kRoute, {}, {{"f", "f", "", file}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "file too large");
  ASSERT_NE(r.error().api(), nullptr);
  EXPECT_EQ(r.error().api()->code, "too_big");

  svc_.Route("POST", kRoute, [](const fake::Request&) { return fake::Html(502); });
  EXPECT_EQ(core_.PostFiles(nullptr, kRoute, {}, {{"f", "f", "", file}}).error().text(), "server error (502)");

  svc_.Route("POST", kRoute, [](const fake::Request&) { return fake::Html(200); });
  EXPECT_EQ(core_.PostFiles(nullptr, kRoute, {}, {{"f", "f", "", file}}).error().text(),
            "unexpected server response");

  svc_.Route("POST", kRoute, [](const fake::Request&) { return fake::CutShort(fake::Json(200, "{\"a\":1}")); });
  r = core_.PostFiles(nullptr, kRoute, {}, {{"f", "f", "", file}});
  ASSERT_FALSE(r.ok());
  // Only the start of the text is fixed, because the rest depends on how the connection broke.
  EXPECT_EQ(r.error().text().rfind("upload interrupted: ", 0), 0u) << r.error().text();

  std::string closed;
  {
    // The service exists just long enough to give its address; at the end of the block it is gone,
    // and nothing answers there any more.
    fake::FakeService gone;
    closed = gone.url();
  }
  CoreTestAccess::SetSession(core_, closed, "tok");
  r = core_.PostFiles(nullptr, kRoute, {}, {{"f", "f", "", file}});
  ASSERT_FALSE(r.ok());
  // Failing to connect has its own wording, different from the "upload interrupted" of a
  // connection that broke later.
  EXPECT_EQ(r.error().text().rfind("cannot reach the server: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace orvy::core
