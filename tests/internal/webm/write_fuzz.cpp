// Arbitrary packets through the whole writer: any table of contents either fails cleanly
// without a write, or gives one write of a file that ends where its Segment says it does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/webm/webm.h"

namespace {

// The Segment's declared end, from the byte after the EBML header; 0 when unreadable.
size_t DeclaredEnd(const std::vector<uint8_t>& file) {
  constexpr size_t kSegmentAt = 36;  // the EBML header never changes
  size_t at = kSegmentAt + 4;
  if (file.size() <= at) return 0;
  int n = 1;
  while (n <= 8 && !(file[at] & (0x100 >> n))) ++n;
  if (n > 8 || file.size() < at + n) return 0;
  uint64_t size = file[at] & (0xFF >> n);
  for (int i = 1; i < n; ++i) size = size << 8 | file[at + i];
  return at + n + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvy::webm;
  if (size < 1) return 0;
  const int channels = data[0] % 4;  // 0 and 3 must fail
  std::vector<Packet> packets;
  // Each packet: a length byte, then that many bytes (cut short at the end).
  for (size_t at = 1; at < size;) {
    const size_t len = data[at];
    ++at;
    const size_t n = std::min(len, size - at);
    packets.emplace_back(data + at, data + at + n);
    at += n;
  }
  std::vector<uint8_t> file;
  int calls = 0;
  orvy::Status s = Write(
      [&](std::span<const uint8_t> bytes) {
        ++calls;
        file.assign(bytes.begin(), bytes.end());
        return orvy::Ok();
      },
      channels, 312, 48000, packets);
  bool valid = (channels == 1 || channels == 2) && !packets.empty();
  for (const Packet& p : packets) valid = valid && Samples(p).ok();
  if (s.ok() != valid || calls != (valid ? 1 : 0)) std::abort();
  if (valid && DeclaredEnd(file) != file.size()) std::abort();
  return 0;
}
