// The sniffer, the DocType reader, the walker and the movie reader on any bytes: errors
// only, never a crash, a read outside the data or a walk without end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/videoconv/decision.h"

using namespace orvy::videoconv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemoryReader reader(bytes);
  (void)Sniff(reader);
  (void)EbmlDocType(reader);
  (void)ReadMovie(reader, size);
  (void)NeedsConversion(reader, size);
  // A size claimed beyond the data: the file shrank while being read.
  (void)ReadMovie(reader, size + 64);
  Walker w(reader, size);
  (void)w.Top([&](const Box& b) -> orvy::Result<bool> {
    if (b.start > b.at || b.at > b.end || b.end > size) __builtin_trap();
    char buf[96];
    (void)w.Payload(b, buf, sizeof buf);
    (void)w.Children(b, [](const Box&) -> orvy::Result<bool> { return true; });
    return true;
  });
  return 0;
}
