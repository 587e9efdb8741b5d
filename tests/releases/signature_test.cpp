// The signed message and its signature, cross-checked both ways with Python's cryptography
// package (tests/releases/feed_sign.py shares no code with ours).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/base64.h"
#include "common/text.h"
#include "fake_service/run_tool.h"
#include "releases/signature.h"

namespace orvy::releases {
namespace {

// Upper case on purpose: the signed message must carry the digest in lower case however the feed
// writes it.
const std::string kSha = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// Requests to feed_sign.py, its answers parsed.
nlohmann::json Python(const nlohmann::json& request) {
  std::string path = ::testing::TempDir() + "feed_sign_request.json";
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before the tool opens it.
  std::ofstream(path) << request.dump();
  std::string out = fake::RunTool(std::string("/usr/bin/python3 ") + ORVY_SOURCE_DIR + "/tests/releases/feed_sign.py < " + path);
  std::remove(path.c_str());
  // Parsing without exceptions turns bad output into a discarded value, so the check below can
  // print what the tool wrote.
  auto j = nlohmann::json::parse(out, nullptr, false);
  // EXPECT and not ASSERT, since gtest's fatal checks can't be used in a function that returns a
  // value.
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

// Python gets the asset in the feed's own JSON form, where an empty arch or signature is left out.
nlohmann::json JsonOf(const Asset& a) { return nlohmann::json::parse(nlohmann::ordered_json(a).dump()); }

// The arch line stays even when the arch is empty, so the message keeps its shape. The url isn't
// part of it: moving a build to another address leaves its signature valid.
TEST(Signature, TheMessageIsSevenLines) {
  Asset a{"linux", "tar.gz", "", "https://h/a.tar.gz", 1234, kSha};
  EXPECT_EQ(SignedMessage(a, "0.9.7"),
            "orvy release\nversion 0.9.7\nplatform linux\nkind tar.gz\narch \nsize 1234\nsha256 " +
                std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"));
}

TEST(Signature, PythonAgreesBothWays) {
  auto key = GenerateKey(), other = GenerateKey();
  ASSERT_TRUE(key.ok() && other.ok());
  auto pub = PublicOf(*key);
  // The assets cover an empty arch, a digest that starts with a zero byte, and a size of 2^40,
  // which doesn't fit in 32 bits.
  std::vector<Asset> assets = {
      {"linux", "tar.gz", "x86_64", "https://h/a.tar.gz", 1234, kSha},
      {"linux", "tar.gz", "", "https://h/a", 1, "00" + kSha.substr(2)},
      {"macos", "dmg", "arm64", "u", int64_t(1) << 40, kSha},
  };
  // Python signs each with our key and with a key of its own.
  nlohmann::json asks = nlohmann::json::array();
  for (const Asset& a : assets) {
    // Two requests per asset, so asset i has its answers at 2i (our key) and 2i + 1 (the other
    // key): the second asset's are at 2 and 3.
    asks.push_back({{"seed", HexLower(key->seed)}, {"asset", JsonOf(a)}, {"version", "v1.2.3"}});
    asks.push_back({{"seed", HexLower(other->seed)}, {"asset", JsonOf(a)}, {"version", "0.9.7"}});
  }
  auto signed_by_python = Python(asks);
  // Fatal, because the loop below indexes the answers by that rule.
  ASSERT_EQ(signed_by_python.size(), 2 * assets.size());
  nlohmann::json checks = nlohmann::json::array();
  for (size_t i = 0; i < assets.size(); ++i) {
    Asset a = assets[i];
    const auto& py = signed_by_python[2 * i];
    EXPECT_EQ(py["message"], SignedMessage(a, "v1.2.3"));
    EXPECT_EQ(py["public_key"], Base64Encode(pub->raw));
    // The signature field is still empty here, and it isn't one of the message's lines, so filling
    // it in afterwards doesn't change what was signed.
    auto ours = Sign(a, "v1.2.3", *key);
    ASSERT_TRUE(ours.ok());
    // Ed25519 signatures are deterministic: the same key signs the same bytes alike.
    EXPECT_EQ(py["signature"], *ours);
    a.signature = *ours;
    checks.push_back({{"public_key", Base64Encode(pub->raw)}, {"asset", JsonOf(a)}, {"version", "v1.2.3"}});
    // The same signature with another version: Python must refuse it, which shows that an old
    // build can't be offered as a newer one.
    checks.push_back({{"public_key", Base64Encode(pub->raw)}, {"asset", JsonOf(a)}, {"version", "v1.2.4"}});

    // Python's own key and signature pass ours, and not under another key.
    const auto& py_other = signed_by_python[2 * i + 1];
    auto py_pub = ParsePublicKey(py_other["public_key"].get<std::string>());
    ASSERT_TRUE(py_pub.ok());
    a.signature = py_other["signature"];
    EXPECT_TRUE(VerifySignature(a, "0.9.7", *py_pub).ok());
    EXPECT_EQ(VerifySignature(a, "0.9.7", *pub).error().text(), "the build isn't signed by Orvy's release key");
  }
  // Python verifies our signatures, and not for another version.
  auto verdicts = Python(checks);
  ASSERT_EQ(verdicts.size(), checks.size());
  // The checks went in as pairs, the right version first, so even positions are valid and odd ones
  // are not.
  for (size_t i = 0; i < verdicts.size(); ++i) EXPECT_EQ(verdicts[i]["valid"], i % 2 == 0) << i;
}

TEST(Signature, VerifySignatureErrors) {
  auto key = GenerateKey();
  auto pub = *PublicOf(*key);
  Asset good{"linux", "tar.gz", "x86_64", "u", 10, kSha};
  good.signature = *Sign(good, "0.9.7", *key);
  // The raw 64 bytes, from which the table makes signatures one byte short, one byte long and with
  // one bit flipped.
  std::string sig = *Base64Decode(good.signature);
  // Each row changes one thing in a correctly signed asset. A signature that isn't strict base64
  // of 64 bytes "isn't valid"; a well-formed one that doesn't fit the asset, version or key "isn't
  // signed". A bad sha256 or a missing size is reported as itself, since no message can be built
  // from it.
  struct Case {
    const char* name;
    std::function<void(Asset&)> change;
    std::string version;
    std::string error;
  } cases[] = {
      {"good", [](Asset&) {}, "0.9.7", ""},
      {"empty", [](Asset& a) { a.signature = ""; }, "0.9.7", "the release feed gives this build no signature"},
      {"63 bytes", [&](Asset& a) { a.signature = Base64Encode(sig.substr(1)); }, "0.9.7",
       "the release feed's signature for this build isn't valid"},
      {"65 bytes", [&](Asset& a) { a.signature = Base64Encode(sig + "x"); }, "0.9.7",
       "the release feed's signature for this build isn't valid"},
      {"line break", [&](Asset& a) { a.signature.insert(40, "\n"); }, "0.9.7",
       "the release feed's signature for this build isn't valid"},
      {"no padding", [&](Asset& a) { a.signature.pop_back(); a.signature.pop_back(); }, "0.9.7",
       "the release feed's signature for this build isn't valid"},
      {"bad sha", [](Asset& a) { a.sha256 = "xyz"; }, "0.9.7", "the release feed's sha256 for this build isn't valid"},
      {"no size", [](Asset& a) { a.size_bytes = 0; }, "0.9.7", "the release feed gives this build no size"},
      {"other size", [](Asset& a) { a.size_bytes = 11; }, "0.9.7", "the build isn't signed by Orvy's release key"},
      {"other arch", [](Asset& a) { a.arch = "arm64"; }, "0.9.7", "the build isn't signed by Orvy's release key"},
      {"other version", [](Asset&) {}, "0.9.8", "the build isn't signed by Orvy's release key"},
      {"flipped bit", [&](Asset& a) { std::string s = sig; s[10] ^= 1; a.signature = Base64Encode(s); }, "0.9.7",
       "the build isn't signed by Orvy's release key"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that no change carries over into the next.
    Asset a = good;
    c.change(a);
    Status st = VerifySignature(a, c.version, pub);
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace orvy::releases
