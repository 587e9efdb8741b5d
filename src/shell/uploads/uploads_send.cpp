// Sending a staged upload: each video converted where needed, each file checked against the
// page's limit, and all of them posted as one streamed multipart request.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>

#include "common/log.h"
#include "common/text.h"
#include "core/escape.h"
#include "shell/uploads/uploads.h"
#include "shell/uploads/uploads_state.h"

namespace orvy::shell {

namespace {

constexpr int64_t kMiB = 1 << 20;

// One conversion at a time in the whole process. A wait for it ends when the waiting
// upload is cancelled, so one stuck conversion cannot hold every later send, nor keep
// UploadCancel from ending the one that waits.
class ConversionGate {
 public:
  static ConversionGate& Process() {
    static ConversionGate gate;
    return gate;
  }

  // Holds the gate until it goes out of scope.
  class Held {
   public:
    explicit Held(ConversionGate* gate) : gate_(gate) {}
    Held(Held&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    ~Held() {
      if (gate_ != nullptr) gate_->Release();
    }

   private:
    ConversionGate* gate_;
  };

  // Fails with the cancellation's cause when `cancel` fires first.
  Result<Held> Acquire(const CancelPtr& cancel) {
    uint64_t watch = cancel->OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    bool got = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !busy_ || cancel->canceled(); });
      if (!cancel->canceled()) got = busy_ = true;
    }
    cancel->Forget(watch);
    if (!got) return cancel->cause().value_or(CancelSignal::Canceled());
    return Held(this);
  }

 private:
  void Release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

  std::mutex mu_;  // guards busy_; a leaf
  std::condition_variable cv_;
  bool busy_ = false;
};

// The size the file system reports, or -1.
int64_t SizeOnDisk(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool IsVideo(const std::string& mime) { return mime.starts_with("video/"); }

Error Canceled(const CancelPtr& cancel) {
  return Wrap("upload canceled", cancel->cause().value_or(CancelSignal::Canceled()));
}

}  // namespace

Result<std::string> Uploads::Send(const std::string& id) {
  auto up = Take(id);
  if (!up.ok()) return up.error();
  Result<std::string> answer = SendTaken(**up);
  Finish(*up);
  return answer;
}

Result<std::shared_ptr<Uploads::Upload>> Uploads::Take(const std::string& id) {
  std::shared_ptr<Upload> up = Find(id);
  if (!up) return Error(kUploadGone);
  std::lock_guard lock(up->mu);
  if (up->gone || up->sending) return Error(kUploadGone);
  for (const StagedFile& f : up->files) {
    if (f.have != f.size || (f.poster && f.poster->have != f.poster->size)) return Error(kNotStaged);
  }
  up->sending = true;
  return up;
}

Result<std::string> Uploads::SendTaken(Upload& up) {
  std::vector<core::FormFile> parts;
  for (size_t i = 0; i < up.files.size(); ++i) {
    auto p = Prepare(up, i);
    if (!p.ok()) return p.error();
    parts.insert(parts.end(), p->begin(), p->end());
  }
  int64_t total = 0;
  for (const core::FormFile& p : parts) total += std::max<int64_t>(SizeOnDisk(p.path), 0);
  ProgressCounter sent(
      total, [&](int64_t done, int64_t all) { Report(up.id, "sending", done, all); }, hooks_.now_ns);

  std::map<std::string, std::string> fields = ops::Fields(up.message);
  for (size_t i = 0; i < up.files.size(); ++i) {
    if (up.files[i].spoiler) fields["spoiler." + std::to_string(i)] = "true";
  }
  std::string path = "/api/v1/channels/" + core::EscapePathSegment(up.channel) + "/messages";
  if (!hooks_.post) return Error("not connected");
  auto answer = hooks_.post(up.cancel, path, fields, parts, [&](std::string_view bytes) { sent.Write(bytes); });
  if (!answer.ok()) return answer.error();
  sent.Done();
  return answer;
}

Result<std::vector<core::FormFile>> Uploads::Prepare(Upload& up, size_t index) {
  const StagedFile& f = up.files[index];
  core::FormFile part{"files", f.name, f.mime, f.path};
  auto made = ConvertForUpload(up, index);
  if (!made.ok()) return made.error();
  if (!made->empty()) part = core::FormFile{"files", Mp4Name(f.name), "video/mp4", *made};
  if (up.limit > 0) {
    int64_t size = SizeOnDisk(part.path);
    if (size > up.limit) {
      return Error::Service(
          APIError{"file_too_large", Sprintf("file exceeds the %lld MB upload limit", static_cast<long long>(up.limit / kMiB))});
    }
  }
  std::vector<core::FormFile> parts{part};
  if (f.poster) parts.push_back({"poster." + std::to_string(index), f.poster->name, f.poster->mime, f.poster->path});
  return parts;
}

// The converted file's path, or "" to send the staged file as it is.
Result<std::string> Uploads::ConvertForUpload(Upload& up, size_t index) {
  const StagedFile& f = up.files[index];
  if (!IsVideo(f.mime)) return std::string();
  auto needed = hooks_.converter->NeedsConversion(f.path);
  if (!needed.ok()) {
    Logf("upload: %s goes as it is: %s", Escape(f.name).c_str(), needed.error().text().c_str());
    return std::string();
  }
  if (!*needed && (up.limit <= 0 || up.limit >= f.size)) return std::string();

  auto held = ConversionGate::Process().Acquire(up.cancel);
  if (!held.ok()) return Canceled(up.cancel);
  Report(up.id, "preparing", 0, 1000);
  std::string made = up.dir + "/" + std::to_string(index) + ".made.mp4";
  Status converted = hooks_.converter->Convert(up.cancel, f.path, made, [&](double fraction) {
    Report(up.id, "preparing", static_cast<int64_t>(fraction * 1000), 1000);
  });
  if (converted.ok()) return made;
  if (up.cancel->canceled()) return Canceled(up.cancel);
  Logf("upload: %s goes as it is: %s", Escape(f.name).c_str(), converted.error().text().c_str());
  return std::string();
}

}  // namespace orvy::shell
