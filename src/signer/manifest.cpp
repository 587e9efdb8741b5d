/*
 * Describes a folder tree as JSON and checks a tree against such a description. MakeManifest and
 * CheckTree gather entries through the same walk, so paths, hashes and modes are formed alike on
 * both sides. CheckTree also follows each link to see that it ends inside the tree. The signature
 * over the manifest text isn't checked here: CheckTree takes the text as given.
 */
#include "signer/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/json.h"
#include "common/text.h"

namespace orvy::signer {

namespace fs = std::filesystem;

namespace {

struct Entry {
  bool link = false;
  std::string sha256;  // files
  unsigned mode = 0;   // files
  std::string target;  // links
};


// Everything in the tree but the manifest's own two files, by relative path. Directories
// are only walked; anything but files, links and directories is refused.
Result<std::map<std::string, Entry>> Walk(const std::string& root, bool hash) {
  std::map<std::string, Entry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return Error(Sprintf("%s: %s", root.c_str(), ec.message().c_str()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Error(Sprintf("%s: %s", root.c_str(), ec.message().c_str()));
    std::string full = it->path().string();
    std::string rel = it->path().lexically_relative(root).generic_string();
    // The whole relative path is compared, so a file of the same name elsewhere in the tree is
    // still listed.
    if (rel == kManifest || rel == kManifestSig) continue;
    struct stat st;
    // lstat describes a link itself; stat would follow it and record the target as a plain file.
    if (::lstat(full.c_str(), &st) != 0) return Errno(rel);
    Entry e;
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      fs::path target = fs::read_symlink(full, lec);
      if (lec) return Error(Sprintf("%s: %s", rel.c_str(), lec.message().c_str()));
      e.link = true;
      e.target = target.string();
    } else if (S_ISREG(st.st_mode)) {
      // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type:
      // 0100755 becomes 0755.
      e.mode = st.st_mode & 07777;
      if (hash) {
        auto sum = FileSHA256(full);
        if (!sum) return sum.error();
        e.sha256 = std::move(*sum);
      }
    } else {
      return Error(Sprintf("%s: not a file, link or folder", rel.c_str()));
    }
    out.emplace(std::move(rel), std::move(e));
  }
  return out;
}

Result<std::map<std::string, Entry>> ReadManifest(std::string_view text) {
  std::map<std::string, Entry> out;
  try {
    // A missing key or a value of the wrong type throws too, so it ends in the same error as
    // broken JSON.
    auto j = nlohmann::json::parse(text);
    for (const auto& f : j.at("files")) {
      Entry e;
      e.sha256 = f.at("sha256").get<std::string>();
      e.mode = f.at("mode").get<unsigned>();
      if (!out.emplace(f.at("path").get<std::string>(), std::move(e)).second) return Error("a path is listed twice");
    }
    for (const auto& l : j.at("links")) {
      Entry e;
      e.link = true;
      e.target = l.at("target").get<std::string>();
      // Files and links share one map, so a path listed once in each is refused as well.
      if (!out.emplace(l.at("path").get<std::string>(), std::move(e)).second) return Error("a path is listed twice");
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("the manifest doesn't read: ") + e.what());
  }
  return out;
}

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  // The <= lets an empty last part through: "a/b" gives "a" and "b", "a/" gives "a" and "", and ""
  // gives one empty part.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

}  // namespace

Result<std::string> FileSHA256(const std::string& path) {
  // With O_NOFOLLOW, a link put in the file's place after the walk's lstat makes the open fail
  // instead of hashing its target.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errno(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may change errno.
      Error err = Errno(path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  return HexLower(std::string_view(reinterpret_cast<const char*>(sum), len));
}

// Walks the target from the link's own folder and fails as soon as it would climb above root. For
// path "lib/a", the target "../b" goes from "lib" to the root and ends at "b", which is fine;
// "../../b" needs a second step up from the root and is refused.
Status LinkStaysInside(const std::string& root, std::string_view path, std::string_view target) {
  auto leaves = [&] {
    return Error(Sprintf("%s: the link's target %s leaves the bundle", std::string(path).c_str(),
                         Quote(target).c_str()));
  };
  if (target.empty() || target.front() == '/') return leaves();
  // Resolved one name at a time, as the kernel would, so a link through another link is
  // judged by where it really ends.
  std::vector<std::string> at = Split(path);
  // A relative target starts from the folder holding the link, so the link's own name goes.
  at.pop_back();
  std::vector<std::string> todo = Split(target);
  // Reversed so that the next name to resolve is at the back, where it is cheap to take and to
  // replace.
  std::reverse(todo.begin(), todo.end());
  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (at.empty()) return leaves();
      at.pop_back();
      continue;
    }
    at.push_back(name);
    std::string full = root;
    for (const auto& n : at) full += "/" + n;
    struct stat st;
    // A name that doesn't exist or isn't a link is kept as an ordinary step, so a dangling target
    // passes as long as it stays inside.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // Links that point at each other would never end; the limit of 40 is the one Linux uses.
    if (++hops > 40) return leaves();
    std::error_code ec;
    std::string next = fs::read_symlink(full, ec).string();
    if (ec || next.empty() || next.front() == '/') return leaves();
    // The link's name gives way to the names of its target, pushed in reverse so they are resolved
    // before the rest of the path.
    at.pop_back();
    auto more = Split(next);
    for (auto r = more.rbegin(); r != more.rend(); ++r) todo.push_back(*r);
  }
  return Ok();
}

Status CheckTree(const std::string& root, std::string_view manifest_json) {
  auto want = ReadManifest(manifest_json);
  if (!want) return want.error();
  auto have = Walk(root, true);
  if (!have) return have.error();
  for (const auto& [path, e] : *have) {
    auto it = want->find(path);
    if (it == want->end()) return Error(Sprintf("%s isn't in the manifest", path.c_str()));
    const Entry& w = it->second;
    if (w.link != e.link) return Error(Sprintf("%s isn't what the manifest says", path.c_str()));
    if (e.link) {
      if (e.target != w.target) return Error(Sprintf("%s links somewhere else than signed", path.c_str()));
      // Matching the manifest isn't enough: a listed target must also end inside the tree.
      ORVY_TRY(LinkStaysInside(root, path, e.target));
      continue;
    }
    // Compared as text, so the manifest's hashes must be in lower-case hex, as FileSHA256 writes
    // them.
    if (e.sha256 != w.sha256) return Error(Sprintf("%s has changed since it was signed", path.c_str()));
    if (e.mode != w.mode) return Error(Sprintf("%s has mode %04o, not the signed %04o", path.c_str(), e.mode, w.mode));
  }
  // The loop above goes by what is on disk; this one finds paths that are listed but absent.
  for (const auto& [path, w] : *want) {
    if (!have->count(path)) return Error(Sprintf("%s is missing", path.c_str()));
  }
  return Ok();
}

Result<std::string> MakeManifest(const std::string& root) {
  auto have = Walk(root, true);
  if (!have) return have.error();
  nlohmann::ordered_json files = nlohmann::ordered_json::array(), links = nlohmann::ordered_json::array();
  // The map is sorted by path, so the same tree gives the same text whatever order the folders
  // were read in.
  for (const auto& [path, e] : *have) {
    if (e.link) {
      links.push_back({{"path", path}, {"target", e.target}});
    } else {
      // JSON has no octal, so the mode is written in decimal: 0755 appears as 493.
      files.push_back({{"path", path}, {"sha256", e.sha256}, {"mode", e.mode}});
    }
  }
  return nlohmann::ordered_json{{"files", files}, {"links", links}}.dump();
}

}  // namespace orvy::signer
