// Whether the chat service can take a video as it is, and the converter that makes it an
// MP4 it can take.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cancel.h"
#include "common/result.h"
#include "internal/videoconv/boxes.h"
#include "internal/videoconv/convert.h"
#include "internal/videoconv/reader.h"
#include "internal/videoconv/sniff.h"

namespace orvy::videoconv {

// H.264 in a profile every player decodes (or no avcC to tell).
bool PlayableVideo(const Track& video);
// Only MP4 and QuickTime files are looked into; their index may sit anywhere. Errors are
// the reader's: the file could not be opened or its boxes could not be read.
Result<bool> NeedsConversion(Reader& reader, uint64_t size);
Result<bool> NeedsConversion(const std::string& path);

class Converter {
 public:
  using Progress = videoconv::Progress;
  virtual ~Converter() = default;
  virtual Result<bool> NeedsConversion(const std::string& path) = 0;
  // Writes `dst` or fails; canceling `cancel` ends it with the cancellation's error.
  virtual Status Convert(const CancelPtr& cancel, const std::string& src, const std::string& dst,
                         const Progress& progress) = 0;
};

// This build's converter: the decision above and Convert on FFmpeg's libraries.
std::shared_ptr<Converter> SystemConverter();

}  // namespace orvy::videoconv
