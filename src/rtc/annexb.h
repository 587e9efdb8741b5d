// Annex B byte strings: H.264 NAL units each behind a 00 00 01 or 00 00 00 01 start code.
// The one scanner of the code base: the RTP payloader cuts access units with it and frame
// sealing normalises them with it, both on every frame, so it is built for speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvy::rtc {

// Position of the next 00 00 01 at or after `from`, or data.size().
size_t FindStartCode(std::span<const uint8_t> data, size_t from);

// The NAL units of an Annex B byte string, without start codes, in order. Bytes before
// the first start code are dropped; a four-byte start code takes one zero byte off the
// unit before it (only one); units may be empty.
template <class Fn>
void ForEachAnnexBUnit(std::span<const uint8_t> data, Fn&& fn) {
  size_t start = FindStartCode(data, 0);
  if (start == data.size()) return;
  start += 3;
  for (;;) {
    size_t next = FindStartCode(data, start);
    if (next == data.size()) {
      fn(data.subspan(start));
      return;
    }
    size_t end = next;
    if (end > start && data[end - 1] == 0) --end;
    fn(data.subspan(start, end - start));
    start = next + 3;
  }
}

}  // namespace orvy::rtc
