#include "core/upload_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/text.h"

namespace orvy::core {

namespace {

// The piece of a file handed over at a time: large enough that the hand-over costs
// little next to the copy, small enough that memory stays flat.
constexpr size_t kPiece = 1 << 20;

Error FileError(const char* what, const std::string& path, int err) {
  return Error(Sprintf("%s %s: %s", what, path.c_str(), std::strerror(err)));
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<UploadForm> PlanForm(const std::map<std::string, std::string>& fields, const std::vector<FormFile>& files) {
  UploadForm form;
  form.boundary = NewBoundary();
  form.fields = fields;
  form.files = files;
  for (const FormFile& f : files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) return FileError("stat", f.path, errno);
    form.sizes.push_back(static_cast<uint64_t>(st.st_size));
  }
  uint64_t n = 0;
  Status counted = WriteForm(
      form,
      [&n](std::string_view bytes) {
        n += bytes.size();
        return Ok();
      },
      [&](MultipartWriter&, size_t i) {
        n += form.sizes[i];
        return Ok();
      });
  if (!counted) return std::move(counted).error();
  form.length = n;
  return form;
}

Status WriteForm(const UploadForm& form, const MultipartWriter::Sink& out, const FilePartFn& file_part) {
  MultipartWriter w(out, form.boundary);
  for (const auto& [name, value] : form.fields) ORVY_TRY(w.Field(name, value));
  for (size_t i = 0; i < form.files.size(); ++i) {
    const FormFile& f = form.files[i];
    ORVY_TRY(w.BeginFile(f.field, f.name, f.mime));
    ORVY_TRY(file_part(w, i));
  }
  return w.Close();
}

Status CopyFile(MultipartWriter& part, const std::string& path, uint64_t size, const ProgressWriter& progress) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  FileCloser closer(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto copyError = [&path](const Error& cause) { return Wrap(path, cause); };

  size_t cap = size == 0 ? 1 : size < kPiece ? static_cast<size_t>(size) : kPiece;
  std::unique_ptr<char[]> buf(new char[cap]);
  uint64_t left = size;
  while (left > 0) {
    size_t want = left < cap ? static_cast<size_t>(left) : cap;
    ssize_t got = ::read(fd, buf.get(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return copyError(Error(std::strerror(errno)));
    }
    if (got == 0) return copyError(Error("unexpected EOF"));
    std::string_view piece(buf.get(), static_cast<size_t>(got));
    if (Status st = part.Write(piece); !st) return copyError(st.error());
    if (progress) progress(piece);
    left -= static_cast<uint64_t>(got);
  }
  return Ok();
}

}  // namespace orvy::core
