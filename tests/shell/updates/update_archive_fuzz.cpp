// Release archives as anyone could craft them: unpacking never crashes, and what it leaves
// is only folders, files of mode 0755 or 0644 (0600 for the one left half-written when the
// archive breaks off; the caller removes the folder then), and links that end inside.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/updates/update_install.h"
#include "signer/manifest.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    std::string pattern = fs::temp_directory_path().string() + "/orvy-archive-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(base, ec);
  });
  (void)cleanup;
  const std::string archive = base + "/in.tar.gz", dir = base + "/out";
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  fs::create_directory(dir);
  const bool ok = orvy::shell::ExtractArchive(archive, dir).ok();
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) std::abort();
    std::string rel = e.path().lexically_relative(dir).generic_string();
    if (S_ISLNK(st.st_mode)) {
      if (!orvy::signer::LinkStaysInside(dir, rel, fs::read_symlink(e.path()).string()).ok()) std::abort();
    } else if (S_ISREG(st.st_mode)) {
      mode_t mode = st.st_mode & 07777;
      if (mode != 0755 && mode != 0644 && (ok || mode != 0600)) std::abort();
    } else if (!S_ISDIR(st.st_mode)) {
      std::abort();
    }
  }
  fs::remove_all(dir);
  return 0;
}
