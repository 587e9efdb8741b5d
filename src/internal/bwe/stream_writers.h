// The writers the estimator puts into each local stream's send chain. Every packet that
// carries a transport-wide sequence number is recorded once the step below has written
// it (and stamped the number into its header); a failed write is recorded all the same,
// since the packet may have left. Video streams also tell retransmissions from new
// packets, ration retransmissions, mark key-frame packets and go through the pacer;
// audio and streams without the extension are sent at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/bwe/time.h"
#include "internal/bwe/writer.h"

namespace orvy::bwe {

class Estimator;

// Writes with the next writer, then records the packet in the estimator when the header
// carries the transport-wide number. Also the pacer's sender for paced packets. Holds
// the estimator weakly: the pacer's queue holds this, and the estimator the pacer.
class RecordSent : public PacketSender {
 public:
  RecordSent(std::weak_ptr<Estimator> est, Clock clock, std::shared_ptr<RtpWriter> next, uint8_t id)
      : est_(std::move(est)), clock_(std::move(clock)), next_(std::move(next)), id_(id) {}

  Result<size_t> Send(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                      const Attributes& attrs, bool resend) override;

 private:
  std::weak_ptr<Estimator> est_;
  Clock clock_;
  std::shared_ptr<RtpWriter> next_;
  uint8_t id_;
};

// Audio, and any stream without the transport-wide extension: straight through.
class PlainWriter : public RtpWriter {
 public:
  explicit PlainWriter(std::shared_ptr<RecordSent> rec) : rec_(std::move(rec)) {}
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                       const Attributes& attrs) override {
    return rec_->Send(header, payload, attrs, false);
  }

 private:
  std::shared_ptr<RecordSent> rec_;
};

// Retransmissions of the last 500 ms, for the resend allowance.
class ByteWindow {
 public:
  static constexpr Duration kSpan = std::chrono::milliseconds(500);
  void add(LocalTime at, int64_t size);
  void trim(LocalTime now);
  int64_t total() const { return total_; }

 private:
  std::deque<std::pair<LocalTime, int64_t>> entries_;
  int64_t total_ = 0;
};

// One video stream. A packet whose sequence number is not newer than the highest seen
// on its SSRC is a retransmission (the NACK responder above repeats the original
// number). A retransmission of the same packet is refused for about a round trip after
// the last one went out, and all retransmissions of any 500 ms together may carry at
// most half of what the target carries in that time; refused ones are dropped quietly.
//
// Locking: `mu_` guards the maps and the window. The estimator's lock is taken inside it
// (repairWait); the pacer's delay and the target are read before it, and the packet is
// queued after it is released, so it is never held together with the pacer's lock.
class VideoWriter : public RtpWriter {
 public:
  static constexpr Duration kRepairExtra = std::chrono::milliseconds(20);
  static constexpr size_t kRefusalSweep = 4096;

  VideoWriter(std::shared_ptr<Estimator> est, std::shared_ptr<RecordSent> rec)
      : est_(std::move(est)), rec_(std::move(rec)) {}

  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                       const Attributes& attrs) override;

 private:
  std::shared_ptr<Estimator> est_;
  std::shared_ptr<RecordSent> rec_;

  std::mutex mu_;
  std::unordered_map<uint32_t, uint16_t> highest_;
  std::unordered_map<uint32_t, uint32_t> keyTimestamp_;
  std::unordered_map<uint64_t, LocalTime> refusal_;
  ByteWindow window_;
};

// The writer for one stream, as AddStream hands it out.
std::shared_ptr<RtpWriter> MakeStreamWriter(const std::shared_ptr<Estimator>& est,
                                            const StreamInfo& info, std::shared_ptr<RtpWriter> next);

}  // namespace orvy::bwe
