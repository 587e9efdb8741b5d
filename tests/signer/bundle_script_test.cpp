// scripts/bundle, the maker's tool, lays out and signs a bundle that our checks accept: run
// on a stand-in build with a key made by openssl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/platform_info.h"
#include "common/text.h"
#include "fake_service/run_tool.h"
#include "releases/release.h"
#include "releases/signature.h"
#include "signer/signer.h"

namespace orvy::signer {
namespace {

namespace fs = std::filesystem;

// Runs the bundle script on a one-file build and puts its results through the release checks. What
// the script prints is parsed as the feed entry; the tarball is then checked against that entry,
// and the unpacked bundle is checked on its own. One key pair runs through it all: the script gets
// the private half by path in ORVY_SIGNING_KEY, the checks get the public half.
TEST(BundleScript, ItsSignedBundleAndFeedEntryPassOurChecks) {
  std::string pattern = fs::temp_directory_path().string() + "/bundle-script-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  fs::create_directories(dir + "/build");
  std::ofstream(dir + "/build/orvy") << "#!/bin/sh\necho orvy 0.9.7\n";
  fs::permissions(dir + "/build/orvy", fs::perms(0755));
  // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the raw key, so
  // the last 32 bytes are the key alone.
  std::string out = fake::RunTool("openssl genpkey -algorithm ed25519 -out " + dir + "/key.pem && "
                                  "openssl pkey -in " + dir + "/key.pem -pubout -outform DER | tail -c 32 | base64");
  auto key = releases::ParsePublicKey(std::string(TrimSpace(out)));
  ASSERT_TRUE(key.ok()) << out;

  std::string entry = fake::RunTool("ORVY_SIGNING_KEY=" + dir + "/key.pem " + ORVY_SOURCE_DIR + "/scripts/bundle " +
                                    dir + "/build " + dir + "/out");
  // With exceptions off, text that isn't JSON gives a discarded value, and the failure can show
  // what was printed.
  auto j = nlohmann::json::parse(entry, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << entry;
  releases::Asset a{j["platform"], j["kind"], j["arch"], j["url"], j["size_bytes"], j["sha256"], j["signature"]};
  EXPECT_EQ(a.platform, "linux");
  EXPECT_EQ(a.kind, "tar.gz");
  EXPECT_EQ(a.arch, platform_info::Arch());
  EXPECT_TRUE(releases::VerifySignature(a, "0.9.7", *key).ok());
  const std::string tarball = dir + "/out/orvy-0.9.7-linux-" + std::string(platform_info::Arch()) + ".tar.gz";
  EXPECT_TRUE(releases::VerifyFile(a, tarball).ok());

  Status st = VerifyApp(dir + "/out/Orvy", "se.quillmoor.orvy", "0.9.7", *key);
  EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(AppInfo(dir + "/out/Orvy")->version, "0.9.7");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvy::signer
