// The container of a video, told from its first bytes.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "internal/videoconv/reader.h"

namespace orvy::videoconv {

enum class Kind : int {
  unknown = 0,
  mp4 = 1,   // MP4 or QuickTime
  webm = 2,
  ebml = 3,  // any other EBML file (Matroska)
  avi = 4,
  asf = 5,
};

const char* KindName(Kind kind);

// Reads the first 16 bytes (fewer for a short file; the end of the file is no error).
Result<Kind> Sniff(Reader& reader);

// The DocType of the EBML header within the first 256 bytes, its trailing zero bytes
// removed; "matroska" when the header has none or cannot be read as EBML.
Result<std::string> EbmlDocType(Reader& reader);

}  // namespace orvy::videoconv
