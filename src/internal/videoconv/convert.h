// Re-encoding a video into an MP4 the chat service takes: H.264 and, when the source has
// sound, AAC, with the index ahead of the media data. The plan, the frame pacing, the
// progress and the loop are here; the decoding and encoding sit behind `Source`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/result.h"

namespace orvy::videoconv {

inline constexpr const char* kUnreadable = "the system cannot read this video";
inline constexpr const char* kSameFile = "the converted video would replace the original";

// "the system cannot read this video: <why>", of its own kind so that it stays
// recognisable through any wrapping.
Error Unreadable(std::string_view why);

// A fraction from 0 to 1.
using Progress = std::function<void(double fraction)>;

// What the decoder reads of the source.
struct SourceInfo {
  int width = 0;  // of the pictures as displayed before any rotation
  int height = 0;
  double fps = 0;                        // nominal; 0 when unknown
  std::chrono::nanoseconds duration{0};  // 0 when unknown
  int audio_channels = 0;                // 0: no sound the decoder reads
  int audio_rate = 0;
};

// The settings of one conversion; no sound track when audio_channels is 0.
struct Plan {
  int width = 0;
  int height = 0;
  int fps = 0;
  int64_t video_bitrate = 0;
  int audio_channels = 0;
  int audio_rate = 0;
  int64_t audio_bitrate = 0;

  bool operator==(const Plan&) const = default;
};

// 2 × (x / 2 rounded, halves away from zero), at least 2.
int Even(double x);
// From what the source holds and its size in bytes.
Plan MakePlan(const SourceInfo& info, int64_t size);

// Which video frames go to the encoder: at most 60 a second on a grid that starts at the
// first frame and again after a gap of a whole interval.
class Pacer {
 public:
  static constexpr int64_t kInterval = 1'000'000'000 / 60;
  bool Keep(std::chrono::nanoseconds t);

 private:
  int64_t start_ = 0;
  int64_t count_ = 0;
  bool started_ = false;
};

// Progress by sample time: steps of at least 0.01, never past 0.99 (the end reports 1).
class Reporter {
 public:
  Reporter(Progress progress, std::chrono::nanoseconds duration)
      : progress_(std::move(progress)), duration_(duration) {}
  void At(std::chrono::nanoseconds t);

 private:
  Progress progress_;
  std::chrono::nanoseconds duration_;
  double last_ = 0;
};

// What one step of a source did.
enum class SampleKind { done = 0, video = 1, audio = 2 };
struct Sample {
  SampleKind kind = SampleKind::done;
  std::chrono::nanoseconds t{0};  // from the start of the file
};

// Decoded samples of one video and the file they are encoded into. Used from one thread;
// Close ends whatever is under way and is called once, also after a failure.
class Source {
 public:
  virtual ~Source() = default;
  virtual void Close() = 0;
  // Writes what is left of the file.
  virtual Status Finish() = 0;
  virtual SourceInfo Info() const = 0;
  // A video frame is held until Take; a sound sample is written at once.
  virtual Result<Sample> Next() = 0;
  virtual Status Start(const std::string& path, const Plan& plan) = 0;
  // Writes the held video frame, or drops it.
  virtual Status Take(bool keep) = 0;
};

// Opens the source of a path; `cancel` ends the reads under way.
using SourceOpener =
    std::function<Result<std::unique_ptr<Source>>(const std::string& path, const CancelPtr& cancel)>;

// Writes `dst` or fails, with nothing left at its temporary path ("<dst>.part"). A
// cancelled scope ends it with the scope's error.
Status Convert(const CancelPtr& cancel, const std::string& src, const std::string& dst, const Progress& progress);
// The same on sources of another kind.
Status ConvertWith(const SourceOpener& open, const CancelPtr& cancel, const std::string& src, const std::string& dst,
                   const Progress& progress);

}  // namespace orvy::videoconv
