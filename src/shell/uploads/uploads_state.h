// The record of one staged upload, shared by the registry, the chunk route and the send.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/updates/progress.h"
#include "shell/uploads/uploads.h"

namespace orvy::shell {

struct StagedFile {
  std::string name;  // as the page gave them
  std::string mime;
  std::string path;  // the staged file
  int64_t size = 0;  // declared
  int64_t have = 0;  // written so far; guarded by the upload's mu
  bool spoiler = false;
  std::unique_ptr<StagedFile> poster;  // "poster.jpg", "image/jpeg", path + ".poster"
};

struct Uploads::Upload {
  Upload(int64_t staged_total, ProgressCounter::Clock clock)
      : staged(staged_total, [this](int64_t done, int64_t total) { staged_reports.emplace_back(done, total); },
               std::move(clock)) {}

  // Fixed at start.
  std::string id;
  std::string channel;
  ops::OutMessage message;
  int64_t limit = 0;  // 0 or less: none
  std::string dir;
  std::vector<StagedFile> files;  // in the page's order; only `have` changes
  const CancelPtr cancel = CancelSignal::Make();

  // mu guards every file's `have`, staged, staged_reports, touched, sending and gone.
  std::mutex mu;
  ProgressCounter staged;
  // The counter's reports, sent once the chunk's copy has let go of mu.
  std::vector<std::pair<int64_t, int64_t>> staged_reports;
  int64_t touched = 0;
  bool sending = false;
  bool gone = false;
};

}  // namespace orvy::shell
