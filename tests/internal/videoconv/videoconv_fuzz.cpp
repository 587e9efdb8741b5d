// The sniffer, the DocType reader, the walker, the movie reader and the index rewrite on any
// bytes: errors only, never a crash, a read outside the data or a walk without end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/videoconv/decision.h"
#include "internal/videoconv/index_first.h"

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
    // Each top-level box rebuilt as a moov moved ahead of a media box at 32: the sizes must
    // settle or fail, and a rebuilt moov must be one whole box again.
    if (b.end - b.start <= (1u << 20)) {
      std::string_view box = bytes.substr(b.start, b.end - b.start);
      auto moved = MoveIndex(box, OffsetMap{std::min<uint64_t>(32, b.start), b.start, b.end, 0});
      if (moved.ok()) {
        MemoryReader again(*moved);
        Walker one(again, moved->size());
        uint64_t end = 0;
        (void)one.Walk(0, moved->size(), false, [&](const Box& r) -> orvy::Result<bool> {
          end = r.end;
          return false;
        });
        if (end != moved->size()) __builtin_trap();
      }
    }
    return true;
  });
  return 0;
}
