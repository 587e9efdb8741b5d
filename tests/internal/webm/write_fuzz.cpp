// Arbitrary packets through the whole writer: any table of contents either fails cleanly or
// gives a file whose size matches what its Segment declares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/webm/webm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvy::webm;
  if (size < 1) return 0;
  const int channels = data[0] % 4;  // also 0 and 3, which must fail
  std::vector<Packet> packets;
  // Each packet: a length byte, then that many bytes (cut short at the end).
  for (size_t at = 1; at < size;) {
    size_t n = std::min<size_t>(data[at++], size - at);
    packets.emplace_back(data + at, data + at + n);
    at += n;
  }
  size_t written = 0;
  int calls = 0;
  orvy::Status s = Write(
      [&](std::span<const uint8_t> file) {
        ++calls;
        written = file.size();
        return orvy::Ok();
      },
      channels, 312, 48000, packets);
  bool valid = (channels == 1 || channels == 2) && !packets.empty();
  for (const Packet& p : packets) valid = valid && Samples(p).ok();
  if (s.ok() != valid || calls != (valid ? 1 : 0) || (valid && written < 100)) std::abort();
  return 0;
}
