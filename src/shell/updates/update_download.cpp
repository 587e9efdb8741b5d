#include "shell/updates/update_download.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "core/http.h"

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

Result<std::string> DownloadTemp(const std::string& url, int64_t size, const UpdaterSetup& setup,
                                 const ProgressCounter::Report& progress) {
  std::string ext = URLExtension(url);
  std::string path = setup.temp_dir + "/orvy-update-XXXXXX" + ext;
  int fd = ::mkstemps(path.data(), static_cast<int>(ext.size()));
  if (fd < 0) return Error(Sprintf("create %s: %s", path.c_str(), std::strerror(errno)));
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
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
  req.on_head = [&](int code, const std::vector<http::Header>&) -> Status {
    status = code;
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

Result<std::string> DownloadAsset(const releases::Asset& asset, const UpdaterSetup& setup,
                                  const ProgressCounter::Report& progress) {
  if (auto sum = releases::Checksum(asset); !sum) return FailedCheck(sum.error());
  auto path = DownloadTemp(asset.url, asset.size_bytes, setup, progress);
  if (!path) return Wrap("update download failed", path.error());
  if (Status st = releases::VerifyFile(asset, *path); !st) {
    ::unlink(path->c_str());
    return FailedCheck(st.error());
  }
  return path;
}

}  // namespace orvy::shell
