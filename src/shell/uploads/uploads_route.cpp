// The chunk route: the page's slices of a staged file, copied from the request body straight
// into the file at the bytes it already holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "platform/origin.h"
#include "shell/uploads/uploads.h"
#include "shell/uploads/uploads_state.h"

namespace orvy::shell {

using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Responder;

namespace {

constexpr std::string_view kPrefix = "/orvy/upload/";
// What one read of the body takes; the file sees writes of this size. One buffer per
// request thread, kept: a fresh one per chunk costs its page faults on every request.
constexpr size_t kCopyBuffer = 512 * 1024;

// The span belongs to the calling thread and is overwritten by that thread's next copy, so it must
// not be kept or passed to another thread.
std::span<char> CopyBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  return {buf.get(), kCopyBuffer};
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into the given text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A decimal number of digits alone.
std::optional<int64_t> Index(std::string_view text) {
  int64_t v = 0;
  // from_chars would accept "-1", so the digits are checked first. The result is therefore not
  // negative, and ServeHTTP needs to test the upper bound only.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The first value of "offset" in the query, as a signed 64-bit decimal number.
std::optional<int64_t> Offset(std::string_view query) {
  for (std::string_view pair : Split(query, '&')) {
    size_t eq = pair.find('=');
    // The first pair named "offset" decides even when its value is bad: "offset=x&offset=5" gives
    // nothing, not 5.
    if (platform::PercentDecode(pair.substr(0, eq)) != "offset") continue;
    if (eq == std::string_view::npos) return std::nullopt;
    std::string value = platform::PercentDecode(pair.substr(eq + 1));
    std::string_view digits = value;
    // from_chars takes a minus but no plus. A negative offset is read as such and matches no file
    // position later.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Tells the page how many bytes of the file are held, which is the offset its next chunk must
// carry.
HttpResponse Held(int64_t size) {
  HttpResponse r;
  r.headers.Set("Content-Type", "application/json");
  r.body = Sprintf("{\"size\":%lld}\n", static_cast<long long>(size));
  return r;
}

// Copies at most `most` bytes of the body to `fd` at `at`. `written` counts what reached
// the file, also when the copy fails part-way; `counted` sees every byte read.
template <class Count>
Status CopyBody(platform::ByteSource& body, int fd, int64_t at, int64_t most, int64_t& written, Count counted) {
  std::span<char> buf = CopyBuffer();
  // A body that ends early is not an error; what arrived is kept. A longer one is read no further
  // than `most`.
  while (written < most) {
    size_t want = static_cast<size_t>(std::min<int64_t>(most - written, static_cast<int64_t>(buf.size())));
    auto n = body.Read(buf.data(), want);
    if (!n.ok()) return Wrap("reading the chunk", n.error());
    if (*n == 0) return Ok();
    counted(static_cast<int64_t>(*n));
    // pwrite may take fewer bytes than offered, so the rest is offered again. With 512 KiB read
    // and 200 KiB written, the next call starts 200 KiB further on in both buffer and file.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::pwrite(fd, buf.data() + off, *n - off, at + written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("write: ") + std::strerror(errno));
      }
      off += static_cast<size_t>(w);
      written += w;
    }
  }
  return Ok();
}

}  // namespace

// Resolves the path to a staged file, then under the upload's lock appends the chunk if it starts
// where the file ends. The answer is the size held, whether or not bytes were taken.
void Uploads::ServeHTTP(const HttpRequest& request, Responder& responder) {
  if (request.method != "POST") return responder.Finish(HttpError(405, "method not allowed"));
  std::string_view rest = request.path;
  if (!rest.starts_with(kPrefix)) return responder.Finish(HttpError(404, kUploadGone));
  rest.remove_prefix(kPrefix.size());
  std::vector<std::string_view> parts = Split(rest, '/');
  bool poster = parts.size() == 3 && parts[2] == "poster";
  if (parts.size() != 2 && !poster) return responder.Finish(HttpError(404, kUploadGone));
  std::shared_ptr<Upload> up = Find(std::string(parts[0]));
  std::optional<int64_t> index = Index(parts[1]);
  // The file list can be indexed before the lock is taken because Start fills it before it
  // registers the upload.
  if (!up || !index || *index >= static_cast<int64_t>(up->files.size())) {
    return responder.Finish(HttpError(404, kUploadGone));
  }
  StagedFile* file = &up->files[static_cast<size_t>(*index)];
  if (poster) file = file->poster.get();
  // A poster was asked for, but the file was announced without one.
  if (file == nullptr) return responder.Finish(HttpError(404, kUploadGone));
  std::optional<int64_t> offset = Offset(request.raw_query);
  if (!offset) return responder.Finish(HttpError(400, "invalid offset"));

  Status copied;
  int64_t held = 0;
  std::vector<std::pair<int64_t, int64_t>> reports;
  {
    std::lock_guard lock(up->mu);
    // Checked again under the lock, since a cancel or a send may have come between Find and here.
    if (up->gone || up->sending) return responder.Finish(HttpError(404, kUploadGone));
    up->touched = hooks_.now_ns();
    // A chunk that does not start at the held size is not read, and the page learns the right size
    // from the answer. If 1048576 bytes are held and offset 0 is sent again, the file stays as it
    // is and the answer is 1048576.
    if (*offset == file->have && file->have < file->size) {
      int fd = ::open(file->path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        copied = Error("open: " + std::string(std::strerror(errno)));
      } else {
        int64_t written = 0;
        int64_t read = 0;
        // The limit is the smaller of what the file still lacks and kChunkMost: with 2097152 of
        // 2500000 bytes held, at most 402848 are taken.
        copied = CopyBody(*request.body, fd, file->have, std::min(file->size - file->have, kChunkMost), written,
                          [&](int64_t n) {
                            read += n;
                            up->staged.Add(n);
                          });
        // Moves on even after a failed copy, so that the held size matches the bytes that reached
        // the file.
        file->have += written;
        if (::close(fd) != 0 && copied.ok()) copied = Error("close: " + std::string(std::strerror(errno)));
        // A repeated last request reads nothing, so it does not end the progress a second time.
        if (read > 0 && up->staged.received() == up->staged.total()) up->staged.Done();
      }
    }
    held = file->have;
    // Taken out under the lock, so that two requests do not send the same reports, and sent after
    // it is released.
    reports.swap(up->staged_reports);
  }
  for (const auto& [done, total] : reports) Report(up->id, "staging", done, total);
  if (!copied.ok()) {
    // The cause goes to the log; the page gets the fixed text that it recognises.
    Logf("upload: %s: %s", up->id.c_str(), copied.error().text().c_str());
    return responder.Finish(HttpError(500, kNotStaged));
  }
  responder.Finish(Held(held));
}

}  // namespace orvy::shell
