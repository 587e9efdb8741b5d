// The source of a conversion on FFmpeg's libraries: libavformat reads the container (only
// MP4/QuickTime, Matroska/WebM, AVI and ASF, only from a plain file), libavcodec decodes and
// encodes (libx264 for H.264, the native AAC encoder), libswscale and libswresample shape
// pictures and sound, and the MP4 muxer writes the file.
#pragma once

#include <memory>
#include <string>

#include "common/cancel.h"
#include "common/result.h"
#include "internal/videoconv/convert.h"

namespace orvy::videoconv {

// `cancel` interrupts libavformat's reads, so a cancel ends a step that waits on the file.
Result<std::unique_ptr<Source>> OpenLibavSource(const std::string& path, const CancelPtr& cancel);

}  // namespace orvy::videoconv
