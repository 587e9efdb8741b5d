#include "shell/updates/update_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/owned_fd.h"
#include "common/remove_tree.h"
#include "common/text.h"
#include "core/http.h"
#include "signer/signer.h"

namespace orvy::shell {

Error FailedCheck(const Error& cause) {
  return Error(Sprintf("%s (%s)", std::string(kSafetyCheck).c_str(), cause.text().c_str()), ErrorKind::failed_check);
}

bool IsFailedCheck(const Error& err) { return err.is(ErrorKind::failed_check); }

std::string URLExtension(std::string_view url) {
  size_t dot = url.rfind('.');
  if (dot == std::string_view::npos || url.find('/', dot) != std::string_view::npos) return "";
  std::string_view ext = url.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return "";
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  }
  return "." + std::string(ext);
}

Result<std::string> PrivateTempFolder(const std::string& parent, std::string_view prefix) {
  std::string path = Sprintf("%s/%s%d-XXXXXX", parent.c_str(), std::string(prefix).c_str(), static_cast<int>(::getpid()));
  if (::mkdtemp(path.data()) == nullptr) return Error(Sprintf("mkdir %s: %s", path.c_str(), std::strerror(errno)));
  return path;
}

void RemoveLeftovers(const std::string& dir, std::initializer_list<std::string_view> prefixes,
                     const std::function<void(const std::string& name)>& checked) {
  // The folder may be one that others write into (a temporary folder, sticky or not): every
  // name is looked up once, below this descriptor.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  OwnedFd folder(fd);
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(fd))) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& name : names) {
    std::string_view rest;
    for (std::string_view prefix : prefixes) {
      if (name.starts_with(prefix)) rest = std::string_view(name).substr(prefix.size());
    }
    // "<pid>-XXXXXX": a folder of a process of ours that has ended.
    int pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (checked) checked(name);
    RemoveTreeAt(fd, name.c_str(), st);
  }
}

void RemoveDownload(const std::string& path) {
  if (path.empty()) return;
  ::unlink(path.c_str());
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.substr(dir.rfind('/') + 1).starts_with(kDownloadPrefix)) ::rmdir(dir.c_str());
}

Result<std::string> DownloadTemp(const std::string& url, int64_t size, const UpdaterSetup& setup,
                                 const ProgressCounter::Report& progress) {
  // A folder of our own (0700): nobody else can put anything in place of the file.
  auto dir = PrivateTempFolder(setup.temp_dir, kDownloadPrefix);
  if (!dir) return dir.error();
  std::string path = *dir + "/download" + URLExtension(url);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err(Sprintf("create %s: %s", path.c_str(), std::strerror(errno)));
    ::rmdir(dir->c_str());
    return err;
  }
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    RemoveDownload(path);
    return err;
  };

  http::ClientOptions options;
  options.timeout = setup.download_timeout;
  options.ca_pem = setup.ca_pem;
  options.https_only = true;
  http::Client client(options);
  ProgressCounter counter(size, progress);
  http::Request req;
  req.url = url;
  // Release hosts hand builds out through their mirrors; the client follows https only.
  req.follow_redirects = true;
  // The byte past the feed's size lets Verify tell a download that is too large.
  req.max_answer = static_cast<size_t>(size) + 1;
  int status = 0;
  req.on_head = [&](int code, const std::vector<http::Header>& headers) -> Status {
    status = code;
    if (code != 200) return Ok();
    // A mirror that says at once it has more to send than the feed's size gets no byte read.
    for (const auto& h : headers) {
      if (::strcasecmp(h.name.c_str(), "Content-Length") != 0) continue;
      int64_t length = 0;
      auto [end, err] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
      if (err == std::errc() && end == h.value.data() + h.value.size() && length > size) {
        return FailedCheck(Error(Sprintf("the download is larger than the %lld bytes the release feed gives",
                                         static_cast<long long>(size))));
      }
    }
    return Ok();
  };
  req.sink = [&](std::string_view bytes) -> Status {
    if (status != 200) return Ok();
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(Sprintf("write %s: %s", path.c_str(), std::strerror(errno)));
      counter.Write(bytes.substr(0, static_cast<size_t>(n)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  auto resp = client.Do(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(Error(Sprintf("HTTP %d", resp->status)));
  if (resp->read_error) return fail(*resp->read_error);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Error(Sprintf("close %s: %s", path.c_str(), std::strerror(errno))));
  counter.Done();
  return path;
}

Result<std::string> DownloadAsset(const releases::Asset& asset, const std::string& version,
                                  const UpdaterSetup& setup, const ProgressCounter::Report& progress) {
  if (auto sum = releases::Checksum(asset); !sum) return FailedCheck(sum.error());
  // The entry's signature covers its size and digest: nothing is fetched for an entry that
  // is not ours, and an entry that is ours bounds the download.
  if (Status st = signer::Verify(asset, version, setup.key); !st) {
    return FailedCheck(Wrap("the disk image", st.error()));
  }
  RemoveLeftovers(setup.temp_dir, {kDownloadPrefix, kImagePrefix});
  auto path = DownloadTemp(asset.url, asset.size_bytes, setup, progress);
  if (!path) {
    if (IsFailedCheck(path.error())) return path.error();
    return Wrap("update download failed", path.error());
  }
  if (Status st = releases::VerifyFile(asset, *path); !st) {
    RemoveDownload(*path);
    return FailedCheck(st.error());
  }
  return path;
}

}  // namespace orvy::shell
