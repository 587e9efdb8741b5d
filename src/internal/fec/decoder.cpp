/*
 * Rebuilds lost media by solving linear equations over GF(2^8): each parity packet is a weighted
 * sum of its group's media blocks, so m of them give back m missing blocks. Media and Parity
 * extend the 16-bit sequence number, store what arrived and, when an open group is concerned, call
 * rebuild, which waits, solves or closes the group. Groups are created only on the parity path,
 * from a packet's own header or from the previous shape it tells. close alone releases parity data
 * and keeps open_ and parity_bytes_ in step.
 */
#include "internal/fec/decoder.h"

#include <algorithm>
#include <bit>
#include <memory>

#include "internal/fec/block.h"
#include "internal/fec/format.h"
#include "internal/fec/gf256.h"

namespace orvy::fec {
namespace {

// A multiple of 65536, so the low 16 bits of an extended number are still the sequence number, and
// high enough that a group based before the first packet seen stays above zero.
constexpr int64_t kExtendedStart = int64_t(1) << 20;
constexpr int64_t kWindow = 2048;        // how far behind the highest number anything is kept
constexpr int64_t kSweepEvery = 256;
constexpr size_t kMaxOpen = 64;
constexpr size_t kParityBudget = size_t(4) << 20;
// The farthest a group's positions reach past its base: 255 media and 64 parity.
constexpr int64_t kMaxReach = kMaxSpan + kMaxParity;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// Picks the extended number nearest to highest_, which carries it across the 16-bit wrap. With
// highest_ at 1114111 (sequence number 65535), sequence number 2 differs by 3 and becomes 1114114.
int64_t Decoder::unwrap(uint16_t seq) const {
  if (!started_) return seq + kExtendedStart;
  return highest_ + int16_t(uint16_t(seq - uint16_t(highest_)));
}

void Decoder::saw(int64_t ext) {
  if (!started_) {
    started_ = true;
    highest_ = swept_ = ext;
    return;
  }
  highest_ = std::max(highest_, ext);
  if (highest_ - swept_ >= kSweepEvery) {
    swept_ = highest_;
    sweep(highest_ - kWindow);
  }
}

void Decoder::sweep(int64_t limit) {
  media_.erase(media_.begin(), media_.lower_bound(limit));
  gave_up_.erase(gave_up_.begin(), gave_up_.lower_bound(limit));
  // A group ends after its base, so only groups based below the limit can be gone.
  for (auto it = groups_.begin(); it != groups_.end() && it->first < limit;) {
    Group& g = it->second;
    if (g.End() >= limit) {
      ++it;
      continue;
    }
    // The base must leave open_ and unsettled_ before the group is erased: Media, open and
    // LostParity look bases up with groups_.at, which throws for one that is gone.
    if (g.open) close(g);
    unsettled_.erase(g.base);
    it = groups_.erase(it);
  }
}

void Decoder::open(Group& g) {
  if (g.open) return;
  // The oldest open group gives way and stays in groups_ as done, so its later parity packets are
  // only marked as received.
  if (open_.size() >= kMaxOpen) close(groups_.at(open_.front()));
  open_.push_back(g.base);
  g.open = true;
}

void Decoder::close(Group& g) {
  g.done = true;
  for (const auto& [index, data] : g.parity) parity_bytes_ -= data.size();
  g.parity.clear();
  if (g.open) {
    open_.erase(std::find(open_.begin(), open_.end(), g.base));
    g.open = false;
  }
}

std::vector<Packet> Decoder::Media(const Packet& packet) {
  const int64_t ext = unwrap(packet.seq);
  saw(ext);
  if (highest_ - ext > kWindow) return {};
  // The first copy stays; the late original of a rebuilt packet ends here too.
  if (!media_.emplace(ext, packet).second) return {};
  for (int64_t base : open_) {
    Group& g = groups_.at(base);
    // Returns at once because rebuild may close the group, which erases from open_ and invalidates
    // this loop's iterator.
    if (g.base <= ext && ext < g.MediaEnd()) return rebuild(g);
  }
  return {};
}

Decoder::ParityResult Decoder::Parity(uint16_t seq, const SharedBytes& payload) {
  const ParityResult bad{{}, false};
  const ParityResult ignored{{}, true};
  const size_t len = payload.size();
  if (len < kParityFixedHeader) return bad;
  const uint8_t* h = payload.data();
  const int n = h[1], index = h[2], span = h[3];
  if ((h[0] >> 4) != 1 || n < 1 || n > kMaxParity || index >= n || span < 1) return bad;
  const size_t bitmap = BitmapBytes(span);
  if (len < kParityFixedHeader + bitmap + Packet::kFieldsSize) return bad;

  // The bitmap: between 1 and 128 members, none past the span. A bit past the span would
  // name one of the group's own parity positions as media and spoil every rebuild.
  const uint8_t* bits = h + kParityFixedHeader;
  int members = 0;
  for (size_t i = 0; i < bitmap; ++i) members += std::popcount(bits[i]);
  // Span 10 takes 2 bytes and leaves 6 spare low bits, tested with mask 0x3F.
  const int spare = int(bitmap * 8) - span;
  if ((bits[bitmap - 1] & ((1u << spare) - 1)) != 0) return bad;
  if (members < 1 || members > kMaxMedia) return bad;

  const int64_t ext = unwrap(seq);
  // With span 10 and index 1, extended number 1011 gives base 1000. The header must agree before
  // saw runs, so that a mismatched packet cannot move highest_.
  const int64_t base = ext - index - span;
  if (uint16_t(base) != U16(h + 4)) return bad;
  saw(ext);
  if (highest_ - ext > kWindow) return ignored;

  std::vector<int64_t> held;
  held.reserve(members);
  for (int k = 0; k < span; ++k) {
    if (bits[k / 8] & (0x80 >> (k % 8))) held.push_back(base + k);
  }
  const size_t size = len - kParityFixedHeader - bitmap;
  Group& g = groups_[base];
  if (!g.known) {
    g.base = base;
    g.span = span;
    g.n = n;
    g.known = true;
    g.held = std::move(held);
    g.size = size;
    unsettled_.insert(base);
  } else if (g.span != span || g.n != n || g.size != size || g.held != held) {
    return bad;
  }

  addShape(base, h);

  // A packet that arrives after its group closed still counts as received, so that
  // LostParity never names it.
  const uint64_t bit = uint64_t(1) << index;
  const bool again = (g.got & bit) != 0;
  g.got |= bit;
  if (again || g.done) return ignored;
  // Opening comes before the budget check because it may close the oldest group and free its
  // bytes.
  open(g);
  if (parity_bytes_ + size > kParityBudget) return ignored;
  g.parity.emplace(index, payload.Sub(kParityFixedHeader + bitmap, size));
  parity_bytes_ += size;
  return {rebuild(g), true};
}

// The previous group's shape from a parity header, so that its positions stay known even
// when none of its own parity packets arrived.
void Decoder::addShape(int64_t base, const uint8_t* h) {
  const int n = h[6], span = h[7];
  if (n < 1 || n > kMaxParity || span < 1) return;
  const int64_t prev = base + int16_t(uint16_t(U16(h + 8) - uint16_t(base)));
  if (prev + span + n > base || base - prev > kWindow || groups_.count(prev)) return;
  Group& g = groups_[prev];
  g.base = prev;
  g.span = span;
  g.n = n;
}

// The entries of missing and present are ranks in held, not sequence offsets, since the encoder
// gives each packet the matrix column of its rank. If rank 1 of three is lost and parity 0 is
// here, whose coefficients are all 1, then m is 1 and the lost block is parity 0 XOR block 0 XOR
// block 2.
std::vector<Packet> Decoder::rebuild(Group& g) {
  std::vector<int> missing;
  std::vector<int> present;
  std::vector<const Packet*> blocks;
  for (int r = 0; r < int(g.held.size()); ++r) {
    auto it = media_.find(g.held[r]);
    if (it == media_.end()) {
      missing.push_back(r);
      continue;
    }
    present.push_back(r);
    blocks.push_back(&it->second);
  }
  if (missing.empty()) {
    close(g);
    return {};
  }
  const int m = int(missing.size());
  if (int(g.parity.size()) < m) return {};
  for (const Packet* p : blocks) {
    // AddBlocks requires every block to fit the parity data, so a longer held packet ends the
    // group.
    if (p->BlockSize() > g.size) {
      close(g);
      return {};
    }
  }

  // The lowest parity indexes held, less what the held packets put into them.
  std::vector<int> rows;
  std::vector<std::vector<uint8_t>> reduced;
  for (const auto& [index, data] : g.parity) {
    if (int(rows.size()) == m) break;
    rows.push_back(index);
    reduced.emplace_back(data.data(), data.data() + data.size());
  }
  std::vector<uint8_t*> dst(m);
  for (int a = 0; a < m; ++a) dst[a] = reduced[a].data();
  const int have = int(present.size());
  std::vector<uint8_t> coefs(size_t(m) * have);
  for (int a = 0; a < m; ++a) {
    for (int r = 0; r < have; ++r) coefs[size_t(a) * have + r] = Coef(rows[a], present[r]);
  }
  // Addition is XOR, so adding the held blocks a second time cancels them out of the copied parity
  // data.
  AddBlocks(coefs.data(), m, blocks, dst.data(), g.size);

  // What is left is the missing blocks through the square part of the code's matrix.
  std::vector<uint8_t> square(size_t(m) * m), inverse(size_t(m) * m);
  for (int a = 0; a < m; ++a) {
    for (int b = 0; b < m; ++b) square[size_t(a) * m + b] = Coef(rows[a], missing[b]);
  }
  if (!invert(square, inverse, m)) {
    close(g);
    return {};
  }
  std::vector<std::shared_ptr<std::vector<uint8_t>>> out(m);
  std::vector<std::span<const uint8_t>> sources(m);
  for (int a = 0; a < m; ++a) sources[a] = reduced[a];
  for (int b = 0; b < m; ++b) {
    out[b] = std::make_shared<std::vector<uint8_t>>(g.size, 0);
    dst[b] = out[b]->data();
  }
  mulAddRows(inverse.data(), m, m, sources.data(), dst.data(), g.size);

  std::vector<Packet> rebuilt(m);
  for (int b = 0; b < m; ++b) {
    const std::vector<uint8_t>& block = *out[b];
    const size_t len = U16(&block[5]);
    // The recovered length must keep the payload inside the block. On failure no packet has
    // entered media_ yet, so the whole result is dropped together.
    if (len + Packet::kFieldsSize > block.size()) {
      close(g);
      return {};
    }
    Packet& p = rebuilt[b];
    p.seq = uint16_t(g.held[missing[b]]);
    p.timestamp = uint32_t(block[1]) << 24 | uint32_t(block[2]) << 16 | uint32_t(block[3]) << 8 |
                  block[4];
    p.marker = (block[0] & 0x80) != 0;
    p.payload_type = block[0] & 0x7F;
    p.payload = SharedBytes(out[b], std::span<const uint8_t>(block).subspan(Packet::kFieldsSize, len));
  }
  for (int b = 0; b < m; ++b) media_.emplace(g.held[missing[b]], rebuilt[b]);
  close(g);
  return rebuilt;
}

Slot Decoder::Kind(uint16_t seq) const {
  if (!started_) return Slot::none;
  const int64_t ext = unwrap(seq);
  // Walks back from the last group based at or below ext, and stops once no earlier group can
  // reach it. For base 1000, span 10 and n 2, 1005 is media, 1011 parity and 1012 none.
  for (auto it = groups_.upper_bound(ext); it != groups_.begin();) {
    const Group& g = (--it)->second;
    if (ext - g.base >= kMaxReach) break;
    if (ext < g.MediaEnd()) return Slot::media;
    if (ext < g.End()) return Slot::parity;
  }
  return Slot::none;
}

bool Decoder::Has(uint16_t seq) const { return started_ && media_.count(unwrap(seq)) > 0; }

std::vector<uint16_t> Decoder::LostParity() {
  std::vector<uint16_t> lost;
  for (auto it = unsettled_.begin(); it != unsettled_.end();) {
    Group& g = groups_.at(*it);
    for (int i = 0; i < g.n; ++i) {
      const int64_t pos = g.MediaEnd() + i;
      // A position is due only once a higher number has been seen.
      if (pos >= highest_) break;
      const uint64_t bit = uint64_t(1) << i;
      if (g.looked & bit) continue;
      g.looked |= bit;
      if ((g.got & bit) || media_.count(pos) || gave_up_.count(pos)) continue;
      // Keeps the answered positions from outnumbering the media packets held. A position skipped
      // here is already marked in looked and is not judged again.
      if (gave_up_.size() >= media_.size()) continue;
      gave_up_.insert(pos);
      lost.push_back(uint16_t(pos));
    }
    // Once highest_ reaches End(), the last position was below it and has been judged, so the
    // group needs no more watching.
    it = highest_ >= g.End() ? unsettled_.erase(it) : std::next(it);
  }
  return lost;
}

}  // namespace orvy::fec
