// The feed's records, the choice of a build, and a download checked against its entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "releases/release.h"

namespace orvy::releases {
namespace {

const std::string kDigestOfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Release, JsonLeavesOutEmptyArchAndSignatureAndIgnoresUnknownKeys) {
  // Arch and signature are empty here, so neither key may show up in the JSON; the round trip
  // below sets both and expects them back.
  Asset a{"linux", "tar.gz", "", "https://h/x.tar.gz", 3, kDigestOfAbc, ""};
  EXPECT_EQ(nlohmann::ordered_json(a).dump(),
            R"({"platform":"linux","kind":"tar.gz","url":"https://h/x.tar.gz","size_bytes":3,"sha256":")" +
                kDigestOfAbc + R"("})");
  a.arch = "x86_64";
  a.signature = "c2ln";
  Release r{"0.9.7", "notes", {a}};
  nlohmann::ordered_json j = std::vector<Release>{r};
  // Unknown keys are added at both levels, to the release and to its asset, and the decoded
  // records must still equal the original.
  j[0]["extra"] = {1, 2};
  j[0]["assets"][0]["mirror"] = "m";
  auto back = ParseFeed(j.dump());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, std::vector<Release>{r});
}

// The faults are an object in place of a list, an entry that isn't an object, fields of the wrong
// type and cut-off JSON. Each one fails the whole feed; no entry is skipped to save the rest.
TEST(Release, BadFeedsFail) {
  for (const char* text : {"{}", "[1]", R"([{"version": 7}])", R"([{"assets": [{"size_bytes": "3"}]}])", "[",
                           R"([{"assets": {}}])"}) {
    EXPECT_FALSE(ParseFeed(text).ok()) << text;
  }
}

// FindAsset ignores the arch and gives the first match in feed order, so u3 (arm64) comes before
// u4. AssetFor also wants the arch: x86_64 gives u4, and riscv64 gives nothing, not a build for
// another machine.
TEST(Release, FindAssetWantsPlatformAndKindAndAssetForTheArch) {
  Release r{"1.0.0", "", {{"macos", "dmg", "", "u1"}, {"linux", "zip", "x86_64", "u2"},
                          {"linux", "tar.gz", "arm64", "u3"}, {"linux", "tar.gz", "x86_64", "u4"}}};
  EXPECT_EQ(FindAsset(r, "linux", "tar.gz")->url, "u3");
  EXPECT_EQ(AssetFor(r, "linux", "tar.gz", "x86_64")->url, "u4");
  EXPECT_FALSE(AssetFor(r, "linux", "tar.gz", "riscv64"));
  Release zip_only{"1.0.0", "", {{"linux", "zip", "x86_64", "u"}}};
  EXPECT_FALSE(FindAsset(zip_only, "linux", "tar.gz"));
  EXPECT_FALSE(AssetFor(zip_only, "linux", "tar.gz", "x86_64"));
}

// Hands out the bytes from where the last call stopped, then 0 at the end. The position is shared
// by pointer, so copies of the reader go on from the same place. If given, asked receives the
// total handed out so far and must outlive the reader.
Reader ReaderOf(const std::string& bytes, size_t* asked = nullptr) {
  auto at = std::make_shared<size_t>(0);
  return [bytes, at, asked](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), bytes.size() - *at);
    std::copy_n(bytes.data() + *at, n, buf.data());
    *at += n;
    if (asked) *asked = *at;
    return n;
  };
}

// Upper-case hex passes. A wrong length or a non-hex digit is reported as a fault of the feed,
// apart from a digest that is well formed but differs from the download's.
TEST(Release, ChecksumAndVerify) {
  struct Case {
    std::string sha;
    int64_t size;
    std::string download;
    std::string error;  // empty: passes
  } cases[] = {
      {kDigestOfAbc, 3, "abc", ""},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", 3, "abc", ""},
      {"", 3, "abc", "the release feed gives this build no sha256"},
      {kDigestOfAbc.substr(0, 63), 3, "abc", "the release feed's sha256 for this build isn't valid"},
      {kDigestOfAbc + "00", 3, "abc", "the release feed's sha256 for this build isn't valid"},
      {"g" + kDigestOfAbc.substr(1), 3, "abc", "the release feed's sha256 for this build isn't valid"},
      {kDigestOfAbc, 0, "abc", "the release feed gives this build no size"},
      {kDigestOfAbc, -1, "abc", "the release feed gives this build no size"},
      // One byte more is "larger" whatever the digest.
      {kDigestOfAbc, 2, "abc", "the download is larger than the 2 bytes the release feed gives"},
      {kDigestOfAbc, 3, "abcd", "the download is larger than the 3 bytes the release feed gives"},
      {kDigestOfAbc, 4, "abc", "the download is 3 bytes, not the 4 the release feed gives"},
      {kDigestOfAbc, 3, "abd", "the download's sha256 isn't the one the release feed gives"},
  };
  for (const auto& c : cases) {
    // The asset has no signature and can still pass: Verify compares size and digest only.
    Asset a{"linux", "tar.gz", "", "u", c.size, c.sha};
    Status st = Verify(a, ReaderOf(c.download));
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.error) << c.sha << " " << c.size << " " << c.download;
  }
}

TEST(Release, VerifyReadsAtMostOneByteMoreThanTheSize) {
  size_t read = 0;
  Asset a{"linux", "tar.gz", "", "u", 3, kDigestOfAbc};
  // The source holds 1 MiB and the entry says 3 bytes: the fourth byte already proves the download
  // too large, so nothing after it is read.
  EXPECT_FALSE(Verify(a, ReaderOf(std::string(1 << 20, 'x'), &read)).ok());
  EXPECT_EQ(read, 4u);
  // A failing reader's error comes back unchanged, not reported as a short download.
  EXPECT_EQ(Verify(a, [](std::span<char>) -> Result<size_t> { return Error("disk gone"); }).error().text(),
            "disk gone");
}

}  // namespace
}  // namespace orvy::releases
