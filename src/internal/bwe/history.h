// The record of sent packets that carry a transport-wide sequence number, and the
// matching of transport-wide feedback against it. A ring indexed by the unwrapped
// sequence number: recording and lookup are one masked index. The ring starts at 512
// slots and doubles (up to 65,536) only when a slot would be reused within 3 s of its
// packet's send time; feedback about packets older than 3 s is ignored.
//
// Arrival times are rebuilt on the receiver's clock from the feedback's 24-bit reference
// time (unwrapped across feedbacks) and its receive deltas.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/bwe/packet_result.h"
#include "internal/bwe/time.h"
#include "rtc/twcc.h"

namespace orvy::bwe {

class History {
 public:
  static constexpr size_t kInitialSlots = 512;
  static constexpr size_t kMaxSlots = 65536;
  static constexpr Duration kFresh = std::chrono::seconds(3);

  struct Match {
    std::vector<PacketResult> results;  // in feedback order
    int64_t reported = 0;   // first reports (received or lost), retransmissions excluded
    int64_t lost = 0;       // of those, reported not received
    int64_t recovered = 0;  // reported lost before and received now, retransmissions excluded
  };

  explicit History(size_t slots = kInitialSlots);

  // A packet left now. `size`: payload + RTP header + padding.
  void onSent(uint16_t seq, LocalTime now, int64_t size, bool resend, int64_t probe);
  // Matches one feedback packet. `out` is cleared first and its storage reused.
  void onFeedback(const rtc::TwccFeedback& fb, LocalTime now, Match& out);
  Match onFeedback(const rtc::TwccFeedback& fb, LocalTime now);

  size_t slots() const { return ring_.size(); }
  int64_t highest() const { return highest_; }
  // The unwrapped number a 16-bit one would get now (without recording anything).
  int64_t unwrap(uint16_t seq) const;

 private:
  struct Slot {
    int64_t seq = 0;  // 0: empty
    LocalTime sent{};
    int64_t size = 0;
    bool resend = false;
    bool received = false;
    bool lost = false;
    int64_t probe = 0;
  };

  Slot& slot(int64_t seq) { return ring_[static_cast<size_t>(seq) & (ring_.size() - 1)]; }
  void makeRoom(int64_t seq, LocalTime now);
  void grow();
  ArrivalTime baseTime(uint32_t reference);

  std::vector<Slot> ring_;
  int64_t highest_ = 0;
  int64_t ref_ = 0;
  bool refSet_ = false;
};

}  // namespace orvy::bwe
