/*
 * Checks how outside text is made fit for a URL path, a query, a multipart header and the page's
 * JSON form of a file. The escaping tables compare exact output, and the form writer is run
 * against a callback that collects its bytes, so the whole body can be compared at once. The file
 * part cases go from JSON to the struct and back, or expect a given error text.
 */
#include "core/escape.h"

#include <gtest/gtest.h>

#include "core/multipart.h"

namespace orvy::core {
namespace {

TEST(EscapePathSegment, KeepsThePathsShape) {
  struct Case {
    std::string in, want;
  };
  // A segment made only of dots is encoded, because "." and ".." would otherwise be resolved as
  // steps in the path. Dots beside other characters stay. Text outside ASCII is encoded byte by
  // byte.
  const Case cases[] = {
      {"123456", "123456"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"two words", "two%20words"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"$&+:=@", "$&+:=@"},
      {"-._~", "-._~"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"a.b", "a.b"},
      {".hidden", ".hidden"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"\r\n", "%0D%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

TEST(EscapeQueryValue, FormStyle) {
  struct Case {
    std::string in, want;
  };
  // A space becomes '+', so a real plus must become %2B, or "1+1" would be read back as "1 1".
  const Case cases[] = {
      {"cat videos", "cat+videos"},
      {"a&b=c", "a%26b%3Dc"},
      {"gif,webp", "gif%2Cwebp"},
      {"1+1", "1%2B1"},
      {"-._~", "-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeQueryValue(c.in), c.want) << c.in;
}

TEST(EscapeQuotes, NoValueCanStartAHeaderLine) {
  struct Case {
    std::string in, want;
  };
  // Quotes and backslashes get a backslash, while line breaks are percent-encoded so that the
  // value stays on its header line.
  const Case cases[] = {
      {"photo.png", "photo.png"},
      {"say \"hi\".txt", "say \\\"hi\\\".txt"},
      {"back\\slash", "back\\\\slash"},
      {"a.png\r\nContent-Type: text/html", "a.png%0D%0AContent-Type: text/html"},
      {"line\nbreak", "line%0Abreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeQuotes(c.in), c.want) << c.in;
}

TEST(MultipartWriter, WritesTheForm) {
  std::string out;
  // The fixed boundary makes the output predictable. Each delimiter after the first begins with
  // the line break that ends the part before it.
  MultipartWriter w(
      [&](std::string_view b) {
        out.append(b);
        return Ok();
      },
      "XYZ");
  ASSERT_TRUE(w.Field("kind", "flair").ok());
  // An empty content type is written as application/octet-stream.
  ASSERT_TRUE(w.BeginFile("files", "a\"b.png", "").ok());
  ASSERT_TRUE(w.Write("PNG").ok());
  // Nothing is written to this part, so it ends up as an empty file, still with complete headers.
  ASSERT_TRUE(w.BeginFile("icon", "x", "image/png\r\nX-Evil: 1").ok());
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(out,
            "--XYZ\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nflair"
            "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\\\"b.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nPNG"
            "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"icon\"; filename=\"x\"\r\n"
            "Content-Type: image/png%0D%0AX-Evil: 1\r\n\r\n"
            "\r\n--XYZ--\r\n");
  EXPECT_EQ(w.ContentType(), "multipart/form-data; boundary=XYZ");
}

TEST(MultipartWriter, BoundariesAreFresh) {
  std::string a = NewBoundary(), b = NewBoundary();
  // Sixty characters stay within the 70 that a multipart boundary may have.
  EXPECT_EQ(a.size(), 60u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvy::core

#include "core/core.h"
#include "core/json.h"

namespace orvy::core {
namespace {

TEST(FilePartJSON, ThePagesForm) {
  struct Case {
    std::string json;
    std::string error;  // "" = decodes and encodes back to `back`
    std::string back;
  };
  // Missing texts come back as "", unknown keys are dropped, and a null field counts as absent, so
  // it isn't written back.
  const Case cases[] = {
      {R"({"name":"a.png","mime":"image/png","b64":"QQ==","field":"icon"})", "",
       R"({"name":"a.png","mime":"image/png","b64":"QQ==","field":"icon"})"},
      {R"({"b64":"QQ==","name":"a.png","extra":1})", "", R"({"name":"a.png","mime":"","b64":"QQ=="})"},
      {R"({"name":"a.png","field":null})", "", R"({"name":"a.png","mime":"","b64":""})"},
      {R"({"name":5})", "file part: \"name\" is not a text", ""},
      {R"(["a.png"])", "file part: not an object", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<FilePart> got = FilePartFromJSON(Json::parse(c.json));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(Dump(FilePartJSON(*got)), c.back);
  }
}

}  // namespace
}  // namespace orvy::core
