// Fetching the feed over TLS from a private fake service.
#include <gtest/gtest.h>

#include <string>

#include "fake_service/fake_service.h"
#include "releases/feed.h"

namespace orvy::releases {
namespace {

// The members are built in this order: the client takes its CA from the running service, and the
// url its address.
struct FeedTest : ::testing::Test {
  fake::FakeService svc{{.tls = true}};
  http::Client client{{.ca_pem = svc.ca_pem(), .https_only = true}};
  std::string url = svc.url() + "/orvy-releases/releases/releases.json";

  void Serve(int status, std::string body) {
    // Status and body are captured by copy, since the route answers after Serve has returned.
    svc.Route("GET", "/orvy-releases/releases/releases.json", [=](const fake::Request&) {
      fake::Response r;
      r.status = status;
      r.body = body;
      return r;
    });
  }
};

// The second entry has no assets at all, which must not spoil the feed.
TEST_F(FeedTest, TheFirstReleaseIsTheLatest) {
  Serve(200, R"([{"version":"0.9.8","assets":[{"platform":"linux","kind":"tar.gz","url":"https://x/a.tar.gz",
                  "size_bytes":10,"sha256":"ab"}]},{"version":"0.9.7"}])");
  auto r = Latest(client, url);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "0.9.8");
  EXPECT_EQ((*r)->assets.at(0).url, "https://x/a.tar.gz");
}

TEST_F(FeedTest, EdgeCases) {
  // A feed of exactly 1 MiB is read; one byte more is not.
  auto padded = [](size_t size) {
    std::string head = R"([{"version":"0.9.8","notes":")";
    // The 3 is the length of the closing text. With a head of 29 characters, a size of 1048576
    // takes 1048544 letters, so the body is exactly as long as asked.
    return head + std::string(size - head.size() - 3, 'n') + R"("}])";
  };
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: none
    std::string version;  // "" with no error: no release
  } cases[] = {
      {200, "[]", "", ""},
      {200, padded(kMaxFeedBytes), "", "0.9.8"},
      {200, padded(kMaxFeedBytes + 1), "release feed: the feed is larger than 1048576 bytes", ""},
      {404, "[]", "release feed: HTTP 404", ""},
      {500, "oops", "release feed: HTTP 500", ""},
  };
  // A table row with an error text stops at the error check; the others must decode, and a missing
  // release is compared as an empty version.
  for (const auto& c : cases) {
    Serve(c.status, c.body);
    auto r = Latest(client, url);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->has_value() ? (*r)->version : "", c.version) << c.body.size();
  }
  Serve(200, "{not json");
  // rfind from position 0 tests for a prefix only, leaving the JSON parser's own wording open.
  EXPECT_EQ(Latest(client, url).error().text().rfind("release feed: ", 0), 0u);
}

TEST_F(FeedTest, OnlyHttpsAndOnlyTheHandedInCA) {
  Serve(200, "[]");
  std::string plain = "http://" + url.substr(std::string("https://").size());
  EXPECT_FALSE(Latest(client, plain).ok());
  // This client isn't given the fake service's CA, so the certificate can't be verified and the
  // fetch must fail as a network error, not as a bad feed.
  http::Client system_cas{{.https_only = true}};
  auto r = Latest(system_cas, url);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::network)) << r.error().text();
}

TEST(FeedKey, TheBuiltInKeyIsAKeyAndOtherTextsAreNot) {
  EXPECT_TRUE(BuiltInFeedKey().ok());
  EXPECT_TRUE(FeedURL().starts_with("https://")) << FeedURL();
  EXPECT_TRUE(FeedURL().ends_with("/orvy-releases/releases/releases.json")) << FeedURL();
  // A 32-byte key is 43 base64 characters and one "=". The bad texts are empty, too short (AAAA is
  // 3 bytes), without padding, one byte short with two "=", and followed by a line break.
  for (const char* bad : {"", "AAAA", "pfLejWW3R5Hd1y/YVJrYC0NUpjKZAjyddqjwi5VBlog", "pfLejWW3R5Hd1y/YVJrYC0NUpjKZAjyddqjwi5VBlo==",
                          "pfLejWW3R5Hd1y/YVJrYC0NUpjKZAjyddqjwi5VBlog=\n"}) {
    auto k = ParsePublicKey(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error().text(), "releases: the feed key isn't an Ed25519 public key");
  }
}

}  // namespace
}  // namespace orvy::releases
