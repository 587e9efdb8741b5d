// Counts the frames of each WebSocket message a server sends, from the raw bytes of the
// connection after the upgrade. The WebSocket library reads empty continuation frames
// without a word and without end, so a server could keep one message open forever and
// the client busy reading nothing; the meter lets the client close such a connection.
// Pure: bytes in, a verdict out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvy::ws {

class FragmentMeter {
 public:
  // A message may come in up to `limit` frames (its first frame included).
  explicit FragmentMeter(size_t limit) : limit_(limit) {}

  // The next bytes the server sent, beginning with the upgrade's answer. False once a
  // message has had more than `limit` frames; it stays false.
  bool Feed(std::string_view bytes);
  bool over() const { return over_; }

 private:
  // Takes the bytes of one frame header, then skips its payload.
  void Header();

  const size_t limit_;
  bool upgraded_ = false;     // the answer's blank line has gone by
  uint32_t crlf_ = 0;         // the answer's last bytes, to find "\r\n\r\n"
  uint8_t head_[14] = {};     // the frame header read so far
  size_t have_ = 0;           // its bytes
  uint64_t skip_ = 0;         // payload bytes of the current frame still to come
  size_t frames_ = 0;         // frames of the message under way; 0 between messages
  bool over_ = false;
};

}  // namespace orvy::ws
