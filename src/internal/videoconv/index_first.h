// Moving an MP4's index (its moov box) ahead of the media data, with every chunk offset in
// it corrected. Only the moov is held in memory; the media data is copied file to file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "internal/videoconv/boxes.h"
#include "internal/videoconv/reader.h"

namespace orvy::videoconv {

inline constexpr const char* kNoMediaBox = "the converted video has no media box";
inline constexpr int kMostTopBoxes = 64;
inline constexpr uint64_t kLargestIndex = uint64_t{64} << 20;

// Where a byte of the old file lands once the old moov (from moov_start to moov_end) is
// gone and a new one of `new_size` bytes sits where the first mdat began.
struct OffsetMap {
  uint64_t mdat = 0;
  uint64_t moov_start = 0;
  uint64_t moov_end = 0;
  uint64_t new_size = 0;

  // An offset into the old moov is broken.
  Result<uint64_t> operator()(uint64_t p) const;
};

// The new table's payload and type ("stco", or "co64" once an offset needs 64 bits).
struct ChunkTable {
  std::string payload;
  std::string type;
};

// Renames `tmp` to `dst` when its moov already comes first, else writes `dst` with the moov
// moved. `tmp` is left for the caller to remove.
Status PlaceIndexFirst(const std::string& tmp, const std::string& dst);
// The moov rebuilt until its size settles; `map.new_size` is ignored.
Result<std::string> MoveIndex(std::string_view moov, OffsetMap map);
// One whole box with its chunk tables moved by `map`.
Result<std::string> Rebuild(std::string_view box, const OffsetMap& map);
Result<ChunkTable> MoveChunks(std::string_view type, std::string_view payload, const OffsetMap& map);
// The leading boxes, the new moov, the media data up to the old moov, what followed it.
Status WriteIndexFirst(Reader& src, const std::string& dst, uint64_t size, uint64_t mdat, const Box& moov,
                       std::string_view new_moov);

}  // namespace orvy::videoconv
