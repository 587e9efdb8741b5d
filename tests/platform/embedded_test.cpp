/*
 * Checks that files compiled into the binary come back unchanged and are served to the page with
 * the right status and type. The expected bytes are read from the source tree at run time and
 * compared with the built-in copies. Requests go through the same URL splitting and serving
 * functions for every case, and a streamed answer is read into the body first, so that tests can
 * compare bodies directly.
 */
#include "platform/embedded.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/navigation.h"

// The test page, built in by orvy_embed_files.
const orvy::platform::EmbeddedFiles& TestPage();

namespace orvy::platform {
namespace {

// `rel` begins with a slash, like the embedded names. A file that can't be opened gives an empty
// string, not an error.
std::string ReadSource(const std::string& rel) {
  // From the source tree: __FILE__ may be relative to a build folder (ccache's base_dir).
  std::ifstream in(std::string(ORVY_SOURCE_DIR) + "/tests/platform/page" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

HttpResponse Get(const std::string& url, const char* method = "GET") {
  HttpRequest r;
  r.method = method;
  SplitRequestUrl(url, r);
  HttpResponse resp = ServeEmbedded(TestPage(), r);
  // Reads at most 1 MiB, so larger test files would not fit here.
  if (resp.stream) resp.body = *ReadAll(*resp.stream, 1 << 20);
  return resp;
}

TEST(EmbeddedFiles, HoldTheFilesByteForByte) {
  const auto& files = TestPage();
  ASSERT_NE(files.Find("/index.html"), nullptr);
  ASSERT_NE(files.Find("/data/hello.txt"), nullptr);
  EXPECT_EQ(files.Find("/index.html")->data, ReadSource("/index.html"));
  EXPECT_EQ(files.Find("/data/hello.txt")->data, ReadSource("/data/hello.txt"));
  EXPECT_EQ(files.Find("/nope"), nullptr);
  // Names are matched with their leading slash.
  EXPECT_EQ(files.Find("index.html"), nullptr);
}

TEST(ServeEmbedded, Table) {
  struct Case {
    const char* url;
    int status;
    const char* type;
  };
  // "/" stands for index.html and a query is ignored, but a folder has no listing, and ".." is not
  // resolved even where the result would name an existing file.
  const Case cases[] = {
      {"orvyapp://localhost/", 200, "text/html; charset=utf-8"},
      {"orvyapp://localhost/index.html", 200, "text/html; charset=utf-8"},
      {"orvyapp://localhost/frame.html?x=1", 200, "text/html; charset=utf-8"},
      {"orvyapp://localhost/data/hello.txt", 200, "text/plain; charset=utf-8"},
      {"orvyapp://localhost/data/", 404, "text/plain; charset=utf-8"},
      {"orvyapp://localhost/missing.js", 404, "text/plain; charset=utf-8"},
      {"orvyapp://localhost/data/../index.html", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Get(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.url;
  }
  EXPECT_EQ(Get("orvyapp://localhost/data/hello.txt").body, ReadSource("/data/hello.txt"));
  HttpResponse head = Get("orvyapp://localhost/data/hello.txt", "HEAD");
  EXPECT_EQ(head.body, "");
  // HEAD sends no body yet still announces the full file's length.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(ReadSource("/data/hello.txt").size()));
}

TEST(ContentTypeFor, Table) {
  // The extension counts in either case, and a dot in a folder's name is not one.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.JS", "text/javascript; charset=utf-8"}, {"/x/y.css", "text/css; charset=utf-8"},
      {"/f.woff2", "font/woff2"},                  {"/v.mp4", "video/mp4"},
      {"/p.svg", "image/svg+xml"},                 {"/noext", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"}, {"/a.json", "application/json"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(ContentTypeFor(path), type) << path;
}

}  // namespace
}  // namespace orvy::platform
