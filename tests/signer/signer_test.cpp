// The manifest and the bundle checks on small trees in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/base64.h"
#include "common/text.h"
#include "signer/manifest.h"
#include "signer/signer.h"

namespace orvy::signer {
namespace {

namespace fs = std::filesystem;

// Builds a small bundle on disk for each test, signs it where needed, and compares the exact error
// text the checks give once something in it is altered. A test signs the tree first and changes it
// afterwards, since the manifest records the tree as it stands at signing. The tests share only
// the path in root, which moves to a new folder with every SetUp.
struct Tree : ::testing::Test {
  std::string root;
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/signer-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern + "/Orvy";
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/lib/sub");
    Write("bin/orvy", "#!/bin/sh\n", 0755);
    Write("bundle.json", R"({"identifier":"se.quillmoor.orvy","version":"0.9.7"})", 0644);
    Write("lib/libx.so.1", "x", 0644);
    fs::create_symlink("libx.so.1", root + "/lib/libx.so");
  }
  // The bundle sits one level below the temporary folder, so removing the parent takes both.
  void TearDown() override { fs::remove_all(fs::path(root).parent_path()); }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the mode is set. The chmod makes the mode exact whatever the umask, which matters
  // because the manifest records modes.
  void Write(const std::string& rel, const std::string& text, mode_t mode) {
    std::ofstream(root + "/" + rel) << text;
    ::chmod((root + "/" + rel).c_str(), mode);
  }
  // The manifest of the tree as it is now, signed by `key`.
  void Sign(const releases::PrivateKey& key) {
    // Made before the two files below are written; an untouched tree must still pass with them in
    // it.
    auto m = MakeManifest(root);
    ASSERT_TRUE(m.ok()) << m.error().text();
    std::ofstream(root + "/manifest.json") << *m;
    std::ofstream(root + "/manifest.sig") << Base64Encode(*releases::SignBytes(key, *m)) << "\n";
  }
};

TEST_F(Tree, LinksMustEndInsideEvenThroughOtherLinks) {
  fs::create_symlink("..", root + "/lib/sub/up");  // lib/sub/up is lib
  fs::create_symlink("sub/up/..", root + "/lib/top");  // the bundle itself
  struct Case {
    std::string path, target;
    bool inside;
  } cases[] = {
      {"lib/a", "libx.so.1", true},       {"lib/a", "../bin/orvy", true},   {"lib/a", "..", true},
      {"lib/a", "../..", false},          {"lib/a", "/etc/passwd", false},  {"lib/a", "", false},
      {"lib/a", "sub/up/../bin", true},   {"lib/a", "top/..", false},       {"lib/a", "top/../x", false},
      {"a", "../../x", false},            {"lib/a", "./sub/./up/x", true},
  };
  // The links are followed on disk, not folded as text: from lib/a, "sub/up/../bin" goes to lib,
  // then the root, then bin, and stays inside, while "top/.." goes to the root and then out of it.
  // The root itself counts as inside, and a target such as lib/x needn't exist. An empty or
  // absolute target is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(LinkStaysInside(root, c.path, c.target).ok(), c.inside) << c.path << " -> " << c.target;
  }
}

TEST_F(Tree, CheckTreeSeesEveryChange) {
  auto key = releases::GenerateKey();
  ASSERT_TRUE(key.ok());
  Sign(*key);
  // Reads the file at each call, because every case below signs a new tree.
  auto manifest = [&] {
    std::ifstream in(root + "/manifest.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(CheckTree(root, manifest()).ok());
  auto pub = releases::PublicOf(*key);
  EXPECT_TRUE(VerifyApp(root, "se.quillmoor.orvy", "0.9.7", *pub).ok());

  // Each change leaves the rest as signed: "y" for "x" keeps size and mode, and the new link
  // target is still inside the bundle, so only the comparison with the signed target can catch it.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"changed", [&] { Write("lib/libx.so.1", "y", 0644); }, "lib/libx.so.1 has changed since it was signed"},
      {"mode", [&] { ::chmod((root + "/bin/orvy").c_str(), 0700); }, "bin/orvy has mode 0700, not the signed 0755"},
      {"added", [&] { Write("lib/new", "", 0644); }, "lib/new isn't in the manifest"},
      {"removed", [&] { fs::remove(root + "/lib/libx.so.1"); }, "lib/libx.so.1 is missing"},
      {"relinked", [&] { fs::remove(root + "/lib/libx.so"); fs::create_symlink("../bundle.json", root + "/lib/libx.so"); },
       "lib/libx.so links somewhere else than signed"},
      {"fifo", [&] { ::mkfifo((root + "/lib/fifo").c_str(), 0644); }, "lib/fifo: not a file, link or folder"},
  };
  // The fixture is rebuilt by hand so that changes don't pile up from case to case. The lambdas
  // read root when they run, so they act on the new tree.
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    Sign(*key);
    c.change();
    Status st = CheckTree(root, manifest());
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.error) << c.name;
    Status app = VerifyApp(root, "se.quillmoor.orvy", "0.9.7", *pub);
    EXPECT_EQ(app.ok() ? "" : app.error().text(), "signature: " + c.error) << c.name;
  }
}

TEST_F(Tree, VerifyAppChecksKeyIdentifierAndVersion) {
  auto key = releases::GenerateKey(), other = releases::GenerateKey();
  Sign(*key);
  auto pub = *releases::PublicOf(*key), other_pub = *releases::PublicOf(*other);
  auto text = [](Status st) { return st.ok() ? std::string() : st.error().text(); };
  EXPECT_EQ(text(VerifyApp(root, "se.quillmoor.orvy", "0.9.7", other_pub)),
            "signature: the bundle isn't signed by Orvy's release key");
  EXPECT_EQ(text(VerifyApp(root, "se.quillmoor.other", "0.9.7", pub)),
            R"(the app is "se.quillmoor.orvy", not "se.quillmoor.other")");
  EXPECT_EQ(text(VerifyApp(root, "se.quillmoor.orvy", "0.9.8", pub)), "the app is version 0.9.7, not 0.9.8");
  // Empty, with a slash, with a space, and with a letter outside ASCII.
  for (const char* bad : {"", "se/orvy", "se orvy", "s\xc3\xa9"}) {
    EXPECT_EQ(text(VerifyApp(root, bad, "0.9.7", pub)), Quote(bad) + " isn't a bundle identifier");
  }
  fs::remove(root + "/manifest.sig");
  // rfind from position 0 gives 0 only if the text starts with this; the rest of the message is
  // left open.
  EXPECT_EQ(text(VerifyApp(root, "se.quillmoor.orvy", "0.9.7", pub)).rfind("signature: open ", 0), 0u);
}

TEST_F(Tree, AppInfoReadsBundleJson) {
  auto info = AppInfo(root);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->identifier, "se.quillmoor.orvy");
  EXPECT_EQ(info->version, "0.9.7");
  // The identifier is still good here, so the error is about the version, which must be text and
  // not a number.
  Write("bundle.json", R"({"identifier":"se.quillmoor.orvy","version":7})", 0644);
  EXPECT_EQ(AppInfo(root).error().text(), "version: " + root + "/bundle.json holds no version text");
  fs::remove(root + "/bundle.json");
  // With no file at all, the identifier is the first thing reported.
  EXPECT_EQ(AppInfo(root).error().text(), "identifier: open " + root + "/bundle.json: No such file or directory");
}

}  // namespace
}  // namespace orvy::signer
