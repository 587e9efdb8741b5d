// Staged uploads. The page announces a message's files (Start), pushes each file and each
// video's poster in chunks through the local chunk route into a staging folder of its own
// (ServeHTTP), and asks for the message to be sent (Send): videos are converted where the
// service cannot take them, every file is checked against the page's limit, and all go out
// as one streamed multipart request. Cancel ends an upload in any state. Folders of earlier
// runs are swept at start-up; uploads nobody touches for an hour are let go at the next
// start.
//
// Locks: mu_ (the registry) before an upload's own lock, never the reverse; only letGoIdle
// holds both. No disk or network work runs under mu_; an upload's lock is held for the
// whole copy of one chunk, so the chunks of one upload are written one after the other.
// Conversions are serialised by one process-wide gate whose wait a cancel ends. Progress
// callbacks never run under a lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "core/core.h"
#include "internal/videoconv/decision.h"
#include "platform/http.h"
#include "shell/ops/out_message.h"

namespace orvy::shell {

// Texts the page recognises by their opening words.
inline constexpr const char* kNotStaged = "the files could not be staged";
inline constexpr const char* kUploadGone = "the upload is gone";
// The largest poster picture and the most of a file one chunk request takes.
inline constexpr int64_t kPosterMost = 1 << 20;
inline constexpr int64_t kChunkMost = 1 << 20;

// One file as the page announces it.
struct UploadFile {
  std::string name;  // as the user picked it
  std::string mime;  // may be empty
  int64_t size = 0;
  int64_t poster = 0;  // bytes of a JPEG poster sent with it; 0 for none
  bool spoiler = false;
};

// The extension a staged file keeps: ".MOV" of "clip.MOV"; nothing unless 1 to 8 ASCII
// letters or digits follow the last dot of the last path part. The page's name never
// reaches a path otherwise.
std::string StagedExt(std::string_view name);
// The name of a converted video: the extension (any length) replaced by ".mp4".
std::string Mp4Name(std::string_view name);

// The folder and its missing parents, each made 0700.
Status MakePrivateFolder(const std::string& path);
// Fails unless the uploads folder is a folder of ours that group and others cannot write: a
// symbolic link (to any folder), or a folder of another user, is refused, since its contents
// are staged, swept and deleted as ours.
Status CheckUploadsFolder(const std::string& dir);

class Uploads {
 public:
  // (upload id, phase, done, total): "upload:progress" for the page.
  using Progress = std::function<void(const std::string& id, const std::string& phase, int64_t done, int64_t total)>;
  // Core::PostFiles.
  using Post = std::function<Result<std::string>(const CancelPtr& cancel, std::string_view path,
                                                 const std::map<std::string, std::string>& fields,
                                                 const std::vector<core::FormFile>& files,
                                                 const core::ProgressWriter& progress)>;
  struct Hooks {
    Post post;  // without one every send fails with "not connected"
    std::shared_ptr<videoconv::Converter> converter;  // this build's when null
    std::function<int64_t()> now_ns;                  // a steady clock; the steady clock when null
  };

  Uploads(std::string dir, Progress progress, Hooks hooks = {});
  ~Uploads();

  // The uploads folder; "" when none could be found.
  const std::string& dir() const { return dir_; }

  // Registers an upload and creates its folder and empty files; returns its id.
  Result<std::string> Start(const std::string& channel, const ops::OutMessage& message,
                            const std::vector<UploadFile>& files, int64_t limit);
  // Converts, checks and posts; the upload is finished whatever the outcome. The result is
  // the service's answer, unchanged.
  Result<std::string> Send(const std::string& id);
  // The chunk route: POST /orvy/upload/<id>/<i>[/poster]?offset=<n>.
  void ServeHTTP(const platform::HttpRequest& request, platform::Responder& responder);

  // Removes, recursively, every entry of the folder that is not the id of a registered
  // upload, never following a link (a link goes, not what it points to). A folder that is
  // a link, or is another user's or writable by others (CheckUploadsFolder), is left whole
  // and logged; an unreadable one ends it silently. Runs on the caller's thread.
  void SweepLeftovers();
  // Returns once a sweep has ended: a file put into the folder by other means than Start
  // (a voice note's copy) would be taken for a leftover before. A registry that is never
  // swept makes this wait for ever.
  void WaitSwept() const;
  // Posts a form through the registry's post, without progress or cancel.
  Result<std::string> PostForm(std::string_view path, const std::map<std::string, std::string>& fields,
                               const std::vector<core::FormFile>& files) const;
  // Cancels every registered upload (its staged files go, unless it is being sent).
  void CancelAll();
  // Cancels one; an id that is not registered does nothing.
  void Cancel(const std::string& id);
  bool Known(const std::string& id) const;
  std::vector<std::string> Ids() const;

  struct Upload;

 private:
  std::shared_ptr<Upload> Find(const std::string& id) const;
  void LetGoIdle();
  Result<std::shared_ptr<Upload>> Take(const std::string& id);
  Result<std::string> SendTaken(Upload& up);
  Result<std::vector<core::FormFile>> Prepare(Upload& up, size_t index);
  Result<std::string> ConvertForUpload(Upload& up, size_t index);
  void Finish(const std::shared_ptr<Upload>& up);
  // Removes an upload's folder below the checked uploads folder.
  void RemoveOwn(const Upload& up) const;
  void Report(const std::string& id, const char* phase, int64_t done, int64_t total) const;

  const std::string dir_;
  const Progress progress_;
  const Hooks hooks_;
  // mu_ guards table_.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Upload>> table_;
  // swept_mu_ guards swept_; a leaf.
  mutable std::mutex swept_mu_;
  mutable std::condition_variable swept_cv_;
  bool swept_ = false;
};

}  // namespace orvy::shell
