// Puts the RTP packets of one H.264 stream back in order and cuts them into frames. A gap
// is waited for a bounded time (the patience), then given up: the assembler resumes at the
// next access unit and reports the loss. While its owner waits for a key frame it jumps to
// a whole key frame held behind a gap at once instead of waiting.
//
// Pure and not thread-safe: the viewer that owns it calls it under its own lock, with the
// time passed in. Held packets are bounded: a jump of more than kJump numbers, a packet
// more than kHeld numbers behind, or kHeld packets held restarts it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "media/base/clock.h"
#include "rtc/rtp_packet.h"

namespace orvy::media {

struct Assembled {
  static constexpr int kSkipped = 1;     // data dropped while waiting for a key frame
  static constexpr int kGaveUp = 2;      // a gap was given up or the assembler restarted
  static constexpr int kKeyOverdue = 4;  // the wait for a key frame outlasted the patience

  std::vector<std::vector<rtc::RtpPacket>> frames;  // each frame's packets in order
  int flags = 0;
};

class FrameAssembler {
 public:
  static constexpr Duration kDefaultPatience = std::chrono::milliseconds(400);
  static constexpr uint64_t kJump = 2000;
  static constexpr size_t kHeld = 4096;

  Assembled push(rtc::RtpPacket packet, TimePoint now);
  // Re-runs the assembly so that waits can time out without new packets.
  Assembled expire(TimePoint now);

  // Set by the owner before each pass; a finished frame with an IDR slice clears it.
  void setWantKey(bool want) { want_key_ = want; }
  bool wantKey() const { return want_key_; }
  void setPatience(Duration patience) { patience_ = patience; }
  Duration patience() const { return patience_; }
  // True for a sequence number that is a parity slot of a known group; such a missing
  // number counts as held.
  void setParity(std::function<bool(uint16_t)> is_parity_slot) { parity_ = std::move(is_parity_slot); }

  size_t held() const { return pkts_.size(); }
  // The sizes of the bookkeeping lists and marks, for bound checks.
  size_t booked() const { return starts_.size() + ends_.size() + key_starts_.size() + marks_.size(); }
  // Slots looked at so far in the search for a whole key frame behind a gap, for bound checks.
  uint64_t looked() const { return looked_; }

 private:
  struct Mark {
    int64_t start = -1;  // the frame's first packet; -1 while unknown
    bool idr = false;
  };

  void assemble(TimePoint now, Assembled& out);
  void restart();
  void note(uint64_t seq, const rtc::RtpPacket& packet);
  // Moves `next_` to `to`, dropping what lies before it.
  void dropBelow(uint64_t to);
  void clearWait() { waiting_ = false; }
  bool paritySlot(uint64_t seq) const { return parity_ && parity_(uint16_t(seq)); }
  bool heldOrParity(uint64_t seq) const { return pkts_.contains(seq) || paritySlot(seq); }
  // The first key-frame start after the gap whose frame is held whole.
  std::optional<uint64_t> wholeKeyAfter(uint64_t gap);
  std::optional<uint64_t> resumeAfter(uint64_t gap) const;

  std::map<uint64_t, rtc::RtpPacket> pkts_;
  uint64_t highest_ = 0;
  bool started_ = false;
  uint64_t next_ = 0;
  bool synced_ = false;
  bool waiting_ = false;
  TimePoint wait_since_{};
  uint64_t wait_gap_ = 0;
  Duration patience_ = kDefaultPatience;
  std::function<bool(uint16_t)> parity_;
  bool want_key_ = false;
  std::optional<uint64_t> key_wait_from_, key_asked_from_;
  TimePoint key_wait_at_{};
  std::vector<uint64_t> starts_, ends_, key_starts_;  // sorted
  std::map<uint32_t, Mark> marks_;                    // by RTP timestamp
  uint64_t looked_ = 0;
};

}  // namespace orvy::media
