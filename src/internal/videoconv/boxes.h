// MP4 and QuickTime boxes: a walker over the boxes of a range, and the movie's tracks and
// duration read with it. Only box headers and the first bytes of a few payloads are read;
// the media data never is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "internal/videoconv/reader.h"

namespace orvy::videoconv {

inline constexpr const char* kTooManyBoxes = "the video has too many boxes";
inline constexpr const char* kBrokenBoxes = "the video's boxes are broken";
inline constexpr const char* kNoIndex = "the video has no index (moov)";
// The most boxes all the walks of one walker visit together.
inline constexpr int kMostBoxes = 100000;

// Big-endian numbers as boxes hold them.
uint32_t ReadBe32(const char* p);
uint64_t ReadBe64(const char* p);

struct Box {
  std::string typ;     // the four type bytes
  uint64_t start = 0;  // its header
  uint64_t at = 0;     // its payload, after the 8- or 16-byte header
  uint64_t end = 0;    // after its last byte
};

class Walker {
 public:
  // Whether to go on with the next box.
  using Visitor = std::function<Result<bool>(const Box&)>;

  Walker(Reader& reader, uint64_t size) : reader_(reader), size_(size) {}

  // The boxes from `from` to `to` in order. A box claiming more than the range ends at the
  // range's end when `clamp` is set (a file cut short), else breaks the walk.
  Status Walk(uint64_t from, uint64_t to, bool clamp, const Visitor& visit);
  // The whole file, clamped; a box's payload, not clamped.
  Status Top(const Visitor& visit) { return Walk(0, size_, true, visit); }
  Status Children(const Box& box, const Visitor& visit) { return Walk(box.at, box.end, false, visit); }
  // The first min(payload length, n) bytes of a box's payload.
  Result<size_t> Payload(const Box& box, char* buf, size_t n);

  int boxes() const { return boxes_; }

 private:
  Reader& reader_;
  uint64_t size_;
  int boxes_ = 0;
};

struct Track {
  std::string format;  // the type of its first sample entry ("avc1", "mp4a")
  int profile = 0;     // the avcC profile byte; 0 when none was read
  bool enabled = false;
};

struct Movie {
  std::optional<Track> video;
  std::optional<Track> audio;
  std::chrono::nanoseconds duration{0};  // 0 when unknown
};

Result<Movie> ReadMovie(Reader& reader, uint64_t size);

}  // namespace orvy::videoconv
