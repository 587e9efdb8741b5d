/*
 * Writes the model archive to a private temporary file, has the engine build its state from it,
 * then runs 16-bit audio through that state in pieces of 480 samples. New does the loading and
 * hands out a Denoiser only when the engine's frame length matches the piece. Process converts to
 * floats and back in place, and the state is owned by the Denoiser until Close frees it.
 */
#include "media/audio/deepfilter/denoiser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "media/audio/deepfilter/engine.h"

namespace orvy::media::deepfilter {

namespace {

// As a linear factor this is 10^(-100/20) = 0.00001, which all but mutes a frame under the lowest
// threshold.
constexpr float kAttenuationDB = 100;

Error SystemError(const std::string& what) { return Error("deepfilter: " + what + ": " + std::strerror(errno)); }

std::filesystem::path DefaultParent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime != nullptr && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec)) return runtime;
  return std::filesystem::temp_directory_path(ec);
}

// The model file lives in a folder only we can enter, made for this load and removed with
// it, so no other local user can swap the archive between our write and the library's read.
class ModelFile {
 public:
  ~ModelFile() {
    // The file goes first, since rmdir removes only an empty folder. An empty name means that step
    // of write was not reached.
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  Result<std::string> write(const std::filesystem::path& parent, std::span<const uint8_t> bytes) {
    std::string pattern = (parent / "orvy-model-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so the folder's real name is known only
    // after the call.
    if (::mkdtemp(pattern.data()) == nullptr) return SystemError("the model's folder");
    dir_ = pattern;
    std::string path = dir_ + "/model.tar.gz";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return SystemError("the model file");
    file_ = path;
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take only part of the bytes or be interrupted, so the loop goes on from what
      // was done.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Built before the close below, which could change errno.
        Error e = SystemError("writing the model");
        ::close(fd);
        return e;
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return SystemError("closing the model");
    return path;
  }

 private:
  std::string dir_;
  std::string file_;
};

}  // namespace

Result<std::unique_ptr<Denoiser>> Denoiser::New(const Options& options) {
  // Lives until New returns, so the file is still there while the engine reads it and is removed
  // on success and failure alike.
  ModelFile model;
  auto path = model.write(options.under.value_or(DefaultParent()), options.archive);
  if (!path) return path.error();
  orvy_df_state* st = orvy_df_create(path->c_str(), kAttenuationDB);
  if (st == nullptr) return Error("deepfilter: the model archive could not be read");
  auto length = static_cast<int>(orvy_df_frame_length(st));
  if (length != kPiece) {
    orvy_df_free(st);
    return Error(Sprintf("deepfilter: the model takes frames of %d samples, not %d", length, kPiece));
  }
  orvy_df_set_thresholds(st, -15, 35, 35);
  return std::unique_ptr<Denoiser>(new Denoiser(st));
}

float Denoiser::Process(std::span<int16_t> samples) {
  float best = -std::numeric_limits<float>::infinity();
  if (st_ == nullptr) return best;
  // A remainder is left as it came: of 1000 samples, two pieces are denoised and the last 40 stay
  // untouched.
  for (size_t at = 0; at + kPiece <= samples.size(); at += kPiece) {
    for (int i = 0; i < kPiece; ++i) in_[i] = samples[at + static_cast<size_t>(i)] / 32768.0f;
    best = std::max(best, orvy_df_process_frame(st_, in_, out_));
    for (int i = 0; i < kPiece; ++i) {
      // A float of 1.0 would become 32768, one more than int16_t holds.
      float v = std::clamp(out_[i] * 32768.0f, -32768.0f, 32767.0f);
      samples[at + static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(v));
    }
  }
  return best;
}

void Denoiser::Close() {
  if (st_ != nullptr) orvy_df_free(st_);
  // Makes a second Close harmless, such as the destructor's; afterwards Process answers minus
  // infinity and frameLength 0.
  st_ = nullptr;
}

int Denoiser::frameLength() const { return st_ == nullptr ? 0 : static_cast<int>(orvy_df_frame_length(st_)); }

}  // namespace orvy::media::deepfilter
