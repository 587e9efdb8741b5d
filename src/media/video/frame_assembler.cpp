#include "media/video/frame_assembler.h"

#include <algorithm>

#include "media/base/h264_payload.h"

namespace orvy::media {

namespace {

// Extended numbers start here so that a step back from the first packet stays positive.
constexpr uint64_t kBase = uint64_t{1} << 20;
constexpr uint8_t kIdr = 5;

void InsertSorted(std::vector<uint64_t>& list, uint64_t value) {
  auto at = std::lower_bound(list.begin(), list.end(), value);
  if (at == list.end() || *at != value) list.insert(at, value);
}

void TrimBelow(std::vector<uint64_t>& list, uint64_t value) {
  list.erase(list.begin(), std::lower_bound(list.begin(), list.end(), value));
}

std::optional<uint64_t> FirstAbove(const std::vector<uint64_t>& list, uint64_t value) {
  auto at = std::upper_bound(list.begin(), list.end(), value);
  if (at == list.end()) return std::nullopt;
  return *at;
}

}  // namespace

Assembled FrameAssembler::push(rtc::RtpPacket packet, TimePoint now) {
  Assembled out;
  uint16_t seq16 = packet.header.sequence_number;
  uint64_t seq;
  if (!started_) {
    started_ = true;
    seq = kBase + seq16;
    highest_ = seq;
  } else {
    seq = highest_ + int16_t(uint16_t(seq16 - uint16_t(highest_)));
  }
  if (synced_ && seq < next_) {
    // No resend is this old (the sender keeps kHeld packets): the sender's numbers went
    // back, and waiting for them to catch up would freeze the picture for minutes.
    if (next_ - seq <= kHeld) return out;
  }
  if ((synced_ && seq < next_) || seq > highest_ + kJump || pkts_.size() >= kHeld) {
    restart();
    // Everything is dropped, so the numbering starts afresh and cannot drift.
    seq = kBase + seq16;
    highest_ = seq;
    out.flags |= Assembled::kGaveUp;
  }
  highest_ = std::max(highest_, seq);
  if (!pkts_.contains(seq)) {
    note(seq, packet);
    pkts_.emplace(seq, std::move(packet));
  }
  if (!synced_) {
    const rtc::RtpPacket& held = pkts_.at(seq);
    if (beginsAccessUnit(held.payload)) {
      synced_ = true;
      dropBelow(seq);
    } else if (held.header.marker) {
      synced_ = true;
      dropBelow(seq + 1);
    }
  }
  assemble(now, out);
  return out;
}

Assembled FrameAssembler::expire(TimePoint now) {
  Assembled out;
  assemble(now, out);
  return out;
}

void FrameAssembler::note(uint64_t seq, const rtc::RtpPacket& packet) {
  if (packet.header.marker) InsertSorted(ends_, seq);
  bool begins = beginsAccessUnit(packet.payload);
  if (begins) InsertSorted(starts_, seq);
  bool idr = carriesNAL(packet.payload, kIdr);
  if (!begins && !idr) return;
  Mark& mark = marks_[packet.header.timestamp];
  if (begins) mark.start = int64_t(seq);
  mark.idr = mark.idr || idr;
  if (mark.idr && mark.start >= 0) InsertSorted(key_starts_, uint64_t(mark.start));
}

void FrameAssembler::restart() {
  pkts_.clear();
  marks_.clear();
  starts_.clear();
  ends_.clear();
  key_starts_.clear();
  synced_ = false;
  clearWait();
  key_wait_from_.reset();
  key_asked_from_.reset();
}

void FrameAssembler::dropBelow(uint64_t to) {
  auto end = pkts_.lower_bound(to);
  for (auto it = pkts_.begin(); it != end; ++it) {
    auto mark = marks_.find(it->second.header.timestamp);
    if (mark != marks_.end() && mark->second.start < int64_t(to)) marks_.erase(mark);
  }
  pkts_.erase(pkts_.begin(), end);
  next_ = to;
  TrimBelow(starts_, to);
  TrimBelow(ends_, to);
  TrimBelow(key_starts_, to);
}

std::optional<uint64_t> FrameAssembler::wholeKeyAfter(uint64_t gap) {
  // A key start k is whole when no hole lies between it and the first end at or after it.
  // The starts are tried in order and every slot is looked at once at most, so a sender
  // that makes every packet a key-frame start costs no more than one pass over what is held.
  uint64_t scanned = 0;           // slots below this were looked at (or need not be)
  std::optional<uint64_t> hole;  // the last hole found
  for (auto k = std::upper_bound(key_starts_.begin(), key_starts_.end(), gap); k != key_starts_.end(); ++k) {
    if (hole && *hole >= *k) continue;
    auto end = std::lower_bound(ends_.begin(), ends_.end(), *k);
    if (end == ends_.end()) return std::nullopt;  // none later ends either
    uint64_t s = std::max(scanned, *k);
    for (; s <= *end; ++s, ++looked_) {
      if (!heldOrParity(s)) break;
    }
    scanned = s + 1;
    if (s <= *end) {
      hole = s;
      continue;
    }
    return *k;
  }
  return std::nullopt;
}

std::optional<uint64_t> FrameAssembler::resumeAfter(uint64_t gap) const {
  std::optional<uint64_t> start = FirstAbove(starts_, gap);
  std::optional<uint64_t> end = FirstAbove(ends_, gap);
  if (end && (!start || *end < *start)) return *end + 1;
  return start;
}

void FrameAssembler::assemble(TimePoint now, Assembled& out) {
  while (synced_) {
    uint64_t from = next_;
    while (next_ <= highest_) {
      auto it = pkts_.find(next_);
      if (it != pkts_.end() ? !it->second.payload.empty() : !paritySlot(next_)) break;
      ++next_;
    }
    if (next_ != from) dropBelow(next_);

    std::optional<uint64_t> end, gap;
    for (uint64_t s = next_; s <= highest_; ++s) {
      auto it = pkts_.find(s);
      if (it != pkts_.end()) {
        if (it->second.header.marker) {
          end = s;
          break;
        }
      } else if (!paritySlot(s)) {
        gap = s;
        break;
      }
    }

    if (end) {
      std::vector<rtc::RtpPacket> frame;
      auto last = pkts_.upper_bound(*end);
      for (auto it = pkts_.lower_bound(next_); it != last; ++it) {
        if (it->second.payload.empty()) continue;
        if (want_key_ && carriesNAL(it->second.payload, kIdr)) want_key_ = false;
        frame.push_back(std::move(it->second));
      }
      // The moved-from packets still carry their timestamps for the mark clean-up.
      dropBelow(*end + 1);
      clearWait();
      if (!frame.empty()) out.frames.push_back(std::move(frame));
      continue;
    }
    if (!gap) {
      clearWait();
      break;
    }

    if (want_key_) {
      if (std::optional<uint64_t> key = wholeKeyAfter(*gap)) {
        dropBelow(*key);
        out.flags |= Assembled::kSkipped;
        continue;
      }
      int first_kind = 0;
      for (auto it = pkts_.lower_bound(next_); it != pkts_.end() && it->first < *gap && first_kind == 0; ++it) {
        first_kind = payloadKind(it->second.payload);
      }
      if (first_kind == 2) {
        std::optional<uint64_t> resume = resumeAfter(*gap);
        if (!resume) break;
        bool key_between = false;
        for (auto it = pkts_.upper_bound(*gap); it != pkts_.end() && it->first < *resume; ++it) {
          if (payloadKind(it->second.payload) == 1) {
            key_between = true;
            break;
          }
        }
        if (!key_between) {
          dropBelow(*resume);
          out.flags |= Assembled::kSkipped;
          continue;
        }
      }
      if (key_wait_from_ != next_) {
        key_wait_from_ = next_;
        key_wait_at_ = now;
      } else if (key_asked_from_ != next_ && now - key_wait_at_ >= patience_) {
        key_asked_from_ = next_;
        out.flags |= Assembled::kKeyOverdue;
      }
    }

    if (!waiting_ || wait_gap_ != *gap) {
      waiting_ = true;
      wait_since_ = now;
      wait_gap_ = *gap;
    }
    if (now - wait_since_ < patience_) break;
    clearWait();
    out.flags |= Assembled::kGaveUp;
    std::optional<uint64_t> resume = resumeAfter(*gap);
    if (!resume) {
      restart();
      break;
    }
    dropBelow(*resume);
  }
}

}  // namespace orvy::media
