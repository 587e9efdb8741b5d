// H.264 payloads from the network: the input is cut into RTP payloads by its first
// bytes and depacketised as one frame; nothing may read out of bounds.
#include <cstdlib>
#include <span>
#include <vector>

#include "rtc/h264_depacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> payloads;
  size_t i = 0;
  while (i < size) {
    size_t n = data[i] % 64;
    ++i;
    n = std::min(n, size - i);
    payloads.emplace_back(data + i, n);
    i += n;
  }
  auto au = orvy::rtc::DepacketizeH264(payloads);
  if (au && au->size() > size * 3 + 4) std::abort();  // start codes at most triple the input
  return 0;
}
