#include "internal/fec/block.h"

#include <vector>

#include "internal/fec/gf256.h"

namespace orvy::fec {

void AddBlocks(const uint8_t* coefs, int rows, std::span<const Packet* const> packets,
               uint8_t* const* dst, size_t size) {
  const int count = int(packets.size());
  // The field blocks and the payloads lie apart in memory, so they go through the kernel
  // as two sets of sources: seven bytes each, then the payloads behind them.
  constexpr size_t kF = Packet::kFieldsSize;
  std::vector<uint8_t> fields(count * kF);
  std::vector<std::span<const uint8_t>> sources(count);
  for (int r = 0; r < count; ++r) {
    packets[r]->WriteFields(&fields[r * kF]);
    sources[r] = {&fields[r * kF], kF};
  }
  mulAddRows(coefs, rows, count, sources.data(), dst, Packet::kFieldsSize);
  for (int r = 0; r < count; ++r) sources[r] = packets[r]->payload.span();
  std::vector<uint8_t*> tails(rows);
  for (int j = 0; j < rows; ++j) tails[j] = dst[j] + Packet::kFieldsSize;
  mulAddRows(coefs, rows, count, sources.data(), tails.data(), size - Packet::kFieldsSize);
}

}  // namespace orvy::fec
