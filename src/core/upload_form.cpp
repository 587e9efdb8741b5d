/*
 * Plans a multipart upload, then streams it. PlanForm measures the files and lays the body out as
 * pieces, each either text or the index of a file, so the total length is known before sending.
 * FormReader walks the pieces in order with at most one file open, and an error, once met, is
 * returned by every later Read.
 */
#include "core/upload_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "core/multipart.h"

namespace orvy::core {

namespace {

Error FileError(const char* what, const std::string& path, int err) {
  return Error(Sprintf("%s %s: %s", what, path.c_str(), std::strerror(err)));
}

}  // namespace

Result<UploadForm> PlanForm(const std::map<std::string, std::string>& fields, const std::vector<FormFile>& files) {
  UploadForm form;
  form.boundary = NewBoundary();
  form.files = files;
  for (const FormFile& f : files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) return FileError("stat", f.path, errno);
    form.sizes.push_back(static_cast<uint64_t>(st.st_size));
  }

  // Joins neighbouring texts into one piece and starts a new one after a file, so a form with one
  // file becomes text, file, text.
  auto text = [&form](std::string_view bytes) {
    if (form.pieces.empty() || form.pieces.back().file) form.pieces.emplace_back();
    form.pieces.back().text.append(bytes);
    return Ok();
  };
  MultipartWriter w(text, form.boundary);
  for (const auto& [name, value] : fields) ORVY_TRY(w.Field(name, value));
  for (size_t i = 0; i < files.size(); ++i) {
    ORVY_TRY(w.BeginFile(files[i].field, files[i].name, files[i].mime));
    form.pieces.push_back(FormPiece{{}, i});
  }
  ORVY_TRY(w.Close());

  // Must match what FormReader delivers: texts of 200 and 40 bytes around a 1000-byte file give
  // 1240.
  for (const FormPiece& p : form.pieces) form.length += p.file ? form.sizes[*p.file] : p.text.size();
  return form;
}

FormReader::FormReader(const UploadForm& form, ProgressWriter progress)
    : form_(form), progress_(std::move(progress)) {}

FormReader::~FormReader() {
  if (fd_ >= 0) ::close(fd_);
}

void FormReader::next() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ++piece_;
  at_ = 0;
}

Result<size_t> FormReader::readFile(size_t index, std::span<char> buf) {
  const std::string& path = form_.files[index].path;
  if (fd_ < 0) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return FileError("open", path, errno);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // The planned size rules: with 10000 planned and 8192 read, a 4096-byte buffer gets at most
  // 1808. Bytes added to the file since planning are left out, and a file that shrank ends in the
  // EOF error below.
  uint64_t left = form_.sizes[index] - at_;
  size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
  // An empty file stops here, before read could return 0 and be taken for a premature end.
  if (want == 0) return size_t{0};
  for (;;) {
    ssize_t got = ::read(fd_, buf.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Wrap(path, Error(std::strerror(errno)));
    if (got == 0) return Wrap(path, Error("unexpected EOF"));
    if (progress_) progress_(std::string_view(buf.data(), static_cast<size_t>(got)));
    return static_cast<size_t>(got);
  }
}

// Fills the buffer across piece borders; 0 for a non-empty buffer means the body is complete.
Result<size_t> FormReader::Read(std::span<char> buf) {
  if (failed_) return *failed_;
  size_t n = 0;
  while (n < buf.size() && piece_ < form_.pieces.size()) {
    const FormPiece& p = form_.pieces[piece_];
    std::span<char> room = buf.subspan(n);
    size_t got = 0;
    uint64_t size = 0;
    if (p.file) {
      Result<size_t> read = readFile(*p.file, room);
      if (!read) {
        // The bytes before the failure still go out; the failure comes with the next read.
        failed_ = std::move(read).error();
        if (n == 0) return *failed_;
        break;
      }
      got = *read;
      size = form_.sizes[*p.file];
    } else {
      got = std::min(room.size(), p.text.size() - static_cast<size_t>(at_));
      std::memcpy(room.data(), p.text.data() + at_, got);
      size = p.text.size();
    }
    n += got;
    at_ += got;
    // Also steps past an empty piece, which would otherwise keep the loop going without progress.
    if (at_ == size) next();
  }
  taken_ += n;
  return n;
}

}  // namespace orvy::core
