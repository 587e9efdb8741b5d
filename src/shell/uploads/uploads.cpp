/*
 * Registers uploads, lays out their staging folders and removes them again. Start puts an upload
 * into the table before it touches the disk, so that a sweep running meanwhile spares the new
 * folder. Cancel and Finish take it out first and delete afterwards, through RemoveOwn, which
 * checks the uploads folder anew. The table has one lock and each upload another, and disk work is
 * done with the table's lock released.
 */
#include "shell/uploads/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/owned_fd.h"
#include "common/random.h"
#include "common/remove_tree.h"
#include "common/text.h"
#include "shell/uploads/uploads_state.h"

namespace orvy::shell {

namespace {

// The first factor is 64 bits wide because the product, 3.6e12, does not fit an int.
constexpr int64_t kIdleNs = int64_t{3600} * 1'000'000'000;

// A span as hours, minutes and seconds ("1h0m0s").
std::string Span(int64_t ns) {
  // Fractions of a second are dropped: 3725.9 s gives 3725, so 3725 / 3600 = 1, 62 % 60 = 2 and
  // 3725 % 60 = 5, "1h2m5s".
  int64_t s = ns / 1'000'000'000;
  return Sprintf("%lldh%lldm%llds", static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                 static_cast<long long>(s % 60));
}

// Reads errno, so it must be called before anything else can change it.
Error SystemError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

Status MakeEmpty(const std::string& path) {
  // O_NOFOLLOW makes a link at this name an error instead of truncating the file it points to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError("create", path);
  ::close(fd);
  return Ok();
}

using Fd = OwnedFd;

// The uploads folder, opened without following a link and checked; the sweep and the removal
// of an upload's files work below this descriptor only.
Result<int> OpenOwnFolder(const std::string& dir) {
  // The caller owns the returned descriptor and must close it. O_NOFOLLOW covers the last part of
  // the path; links among the parents are still followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A plain file also gives ENOTDIR, so lstat decides whether the message may speak of a link.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Error(dir + ": a symbolic link, not a folder of our own");
      }
    }
    return SystemError("open", dir);
  }
  Fd folder(fd);
  struct stat st;
  // The checks ask the open descriptor and not the path, so they hold for the very folder that is
  // handed out even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return SystemError("open", dir);
  if (st.st_uid != ::geteuid()) {
    return Error(dir + Sprintf(": owned by another user (uid %u)", unsigned(st.st_uid)));
  }
  // Mode 0755 passes; 0775 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error(dir + ": writable by group or others");
  // Takes the descriptor away from the guard, which would otherwise close it on return.
  folder.fd = -1;
  return fd;
}

}  // namespace

Status CheckUploadsFolder(const std::string& dir) {
  auto fd = OpenOwnFolder(dir);
  if (!fd.ok()) return fd.error();
  ::close(*fd);
  return Ok();
}

std::string StagedExt(std::string_view name) {
  size_t slash = name.rfind('/');
  // The folder part is cut off first, so the dot in "a.b/clip" is not taken for an extension.
  // "x/archive.tar.gz" gives ".gz".
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = base.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return "";
  for (char c : ext) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return "";
  }
  return "." + std::string(ext);
}

std::string Mp4Name(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/clip" becomes "a.b/clip.mp4", while
  // "clip.tar.MOV" becomes "clip.tar.mp4".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) name = name.substr(0, dot);
  return std::string(name) + ".mp4";
}

Status MakePrivateFolder(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path so_far;
  for (const fs::path& part : fs::path(path)) {
    so_far /= part;
    // A part that exists already is accepted as it is and keeps its mode and owner, which is why
    // Start calls CheckUploadsFolder afterwards.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir", so_far.string());
  }
  return Ok();
}

// hooks_ is const, so the missing converter and clock are filled in on the parameter before it is
// moved into place.
Uploads::Uploads(std::string dir, Progress progress, Hooks hooks)
    : dir_(std::move(dir)), progress_(std::move(progress)), hooks_([&] {
        if (!hooks.converter) hooks.converter = videoconv::SystemConverter();
        if (!hooks.now_ns) hooks.now_ns = SteadyNowNs;
        return std::move(hooks);
      }()) {}

Uploads::~Uploads() = default;

void Uploads::Report(const std::string& id, const char* phase, int64_t done, int64_t total) const {
  if (progress_) progress_(id, phase, done, total);
}

// The returned reference outlives a removal from the table, so a caller that goes on to use the
// upload must check its gone flag under the upload's own lock.
std::shared_ptr<Uploads::Upload> Uploads::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

bool Uploads::Known(const std::string& id) const { return Find(id) != nullptr; }

std::vector<std::string> Uploads::Ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : table_) ids.push_back(id);
  return ids;
}

Result<std::string> Uploads::Start(const std::string& channel, const ops::OutMessage& message,
                                   const std::vector<UploadFile>& files, int64_t limit) {
  bool nothing = channel.empty() || files.empty();
  // One file with a negative size or a poster outside 0 to kPosterMost refuses the whole upload. A
  // size of 0 is accepted.
  for (const UploadFile& f : files) nothing = nothing || f.size < 0 || f.poster < 0 || f.poster > kPosterMost;
  if (nothing) return Error("nothing to upload");
  if (dir_.empty()) return Error(std::string(kNotStaged) + ": no cache folder");
  LetGoIdle();
  auto id = RandomHex(16);
  if (!id.ok()) return id.error();

  int64_t total = 0;
  // Posters count too, since the chunk route adds their bytes to the same progress and compares
  // the sum with this total.
  for (const UploadFile& f : files) total += f.size + f.poster;
  auto up = std::make_shared<Upload>(total, hooks_.now_ns);
  up->id = *id;
  up->channel = channel;
  up->message = message;
  up->limit = limit;
  up->dir = (std::filesystem::path(dir_) / *id).string();
  up->touched = hooks_.now_ns();
  for (size_t i = 0; i < files.size(); ++i) {
    const UploadFile& f = files[i];
    StagedFile s;
    s.name = f.name;
    s.mime = f.mime;
    // The index names the file, so two files called "clip.MOV" become "0.MOV" and "1.MOV", and the
    // poster of the second "1.MOV.poster".
    s.path = up->dir + "/" + std::to_string(i) + StagedExt(f.name);
    s.size = f.size;
    s.spoiler = f.spoiler;
    if (f.poster > 0) {
      s.poster = std::make_unique<StagedFile>();
      s.poster->name = "poster.jpg";
      s.poster->mime = "image/jpeg";
      s.poster->path = s.path + ".poster";
      s.poster->size = f.poster;
    }
    up->files.push_back(std::move(s));
  }
  {
    std::lock_guard lock(mu_);
    // Must come before the folder is made: a sweep deletes entries whose name is not in the table.
    table_[up->id] = up;
  }

  Status made = MakePrivateFolder(dir_);
  // Comes before anything is created inside, so no files are put into a folder that fails the
  // check.
  if (made.ok()) made = CheckUploadsFolder(dir_);
  if (made.ok()) made = MakePrivateFolder(up->dir);
  for (const StagedFile& s : up->files) {
    if (made.ok()) made = MakeEmpty(s.path);
    if (made.ok() && s.poster) made = MakeEmpty(s.poster->path);
  }
  if (!made.ok()) {
    // Takes the entry out again and removes whatever was created before the failure.
    Cancel(up->id);
    return Wrap(kNotStaged, made.error());
  }
  return up->id;
}

void Uploads::LetGoIdle() {
  int64_t now = hooks_.now_ns();
  std::vector<std::string> idle;
  {
    // Ids are only collected here. Cancel locks mu_ itself, so calling it inside this block would
    // deadlock.
    std::lock_guard lock(mu_);
    for (const auto& [id, up] : table_) {
      std::lock_guard own(up->mu);
      if (!up->sending && now - up->touched > kIdleNs) idle.push_back(id);
    }
  }
  for (const std::string& id : idle) {
    Logf("upload: letting go of %s, untouched for %s", id.c_str(), Span(kIdleNs).c_str());
    Cancel(id);
  }
}

void Uploads::SweepLeftovers() {
  // Marks the sweep as ended on every way out, early returns included; otherwise WaitSwept would
  // hang when there is nothing to sweep.
  struct Swept {
    Uploads* uploads;
    ~Swept() {
      {
        std::lock_guard lock(uploads->swept_mu_);
        uploads->swept_ = true;
      }
      uploads->swept_cv_.notify_all();
    }
  } swept{this};
  struct stat st;
  if (dir_.empty() || ::lstat(dir_.c_str(), &st) != 0) return;
  auto fd = OpenOwnFolder(dir_);
  if (!fd.ok()) {
    // A link or another user's folder: what it holds is not ours to delete.
    Logf("upload: not sweeping: %s", fd.error().text().c_str());
    return;
  }
  // From here on the stream owns the descriptor and closedir closes it; only a failed fdopendir
  // leaves it to be closed by hand.
  DIR* d = ::fdopendir(*fd);
  if (d == nullptr) {
    ::close(*fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // One entry at a time against the table, so an upload started meanwhile is spared.
    if (Known(name)) continue;
    // Works by name below the open folder, so the path is not looked up again. A failure is logged
    // and the sweep goes on.
    if (int err = RemoveTreeAt(::dirfd(d), name.c_str()); err != 0) {
      Logf("upload: could not remove the leftover %s: %s", name.c_str(), std::strerror(err));
    }
  }
  ::closedir(d);
}

void Uploads::WaitSwept() const {
  std::unique_lock lock(swept_mu_);
  // The flag is tested before waiting, so a sweep that ended earlier lets the caller through at
  // once.
  swept_cv_.wait(lock, [this] { return swept_; });
}

Result<std::string> Uploads::PostForm(std::string_view path, const std::map<std::string, std::string>& fields,
                                      const std::vector<core::FormFile>& files) const {
  if (!hooks_.post) return Error("not connected");
  return hooks_.post(CancelSignal::Make(), path, fields, files, nullptr);
}

void Uploads::Cancel(const std::string& id) {
  std::shared_ptr<Upload> up;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    up = it->second;
    table_.erase(it);
  }
  // The signal comes before the upload's lock is taken, so it does not have to wait for a chunk
  // that is being copied.
  up->cancel->Cancel();
  bool sending;
  {
    std::lock_guard lock(up->mu);
    // Chunk requests that found the upload before the erase see this flag and answer that it is
    // gone. Since they copy under the same lock, no chunk is being written once the folder is
    // removed.
    up->gone = true;
    sending = up->sending;
  }
  // A sending upload's folder goes when its send returns.
  if (sending) return;
  RemoveOwn(*up);
}

void Uploads::CancelAll() {
  for (const auto& id : Ids()) Cancel(id);
}

void Uploads::Finish(const std::shared_ptr<Upload>& up) {
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(up->id);
    // Cancel may have taken the entry out already; comparing the pointers makes sure that no other
    // upload's entry is erased.
    if (it != table_.end() && it->second == up) table_.erase(it);
  }
  up->cancel->Cancel();
  RemoveOwn(*up);
}

// Opens and checks the uploads folder again on each call and removes the id as a name below it. If
// the check fails, nothing is deleted and the reason is logged.
void Uploads::RemoveOwn(const Upload& up) const {
  auto fd = OpenOwnFolder(dir_);
  int err = fd.ok() ? RemoveTreeAt(*fd, up.id.c_str()) : 0;
  if (fd.ok()) ::close(*fd);
  if (!fd.ok()) {
    Logf("upload: %s: could not remove its files: %s", up.id.c_str(), fd.error().text().c_str());
  } else if (err != 0) {
    Logf("upload: %s: could not remove its files: %s", up.id.c_str(), std::strerror(err));
  }
}

}  // namespace orvy::shell
