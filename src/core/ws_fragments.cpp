#include "core/ws_fragments.h"

#include <algorithm>

namespace orvy::ws {

namespace {

// The header's length for its first two bytes: the extended length and the mask key
// follow them when the bits say so.
size_t HeaderSize(uint8_t second) {
  size_t n = 2;
  uint8_t len = second & 0x7f;
  if (len == 126) n += 2;
  if (len == 127) n += 8;
  if (second & 0x80) n += 4;
  return n;
}

}  // namespace

bool FragmentMeter::Feed(std::string_view bytes) {
  size_t i = 0;
  // The answer to the upgrade has no body: the frames start after its blank line.
  while (!upgraded_ && i < bytes.size()) {
    crlf_ = (crlf_ << 8) | static_cast<uint8_t>(bytes[i++]);
    upgraded_ = crlf_ == 0x0d0a0d0a;
  }
  while (!over_ && i < bytes.size()) {
    if (skip_ > 0) {
      uint64_t n = std::min<uint64_t>(skip_, bytes.size() - i);
      skip_ -= n;
      i += static_cast<size_t>(n);
      continue;
    }
    head_[have_++] = static_cast<uint8_t>(bytes[i++]);
    if (have_ >= 2 && have_ == HeaderSize(head_[1])) Header();
  }
  return !over_;
}

void FragmentMeter::Header() {
  uint64_t len = head_[1] & 0x7f;
  if (len == 126) len = (uint64_t{head_[2]} << 8) | head_[3];
  if (len == 127) {
    len = 0;
    for (int b = 2; b < 10; ++b) len = (len << 8) | head_[b];
  }
  have_ = 0;
  skip_ = len;
  bool fin = head_[0] & 0x80;
  uint8_t opcode = head_[0] & 0x0f;
  if (opcode >= 0x8) return;  // control frames (close, ping, pong) may come between fragments
  ++frames_;
  if (frames_ > limit_) over_ = true;
  if (fin) frames_ = 0;
}

}  // namespace orvy::ws
