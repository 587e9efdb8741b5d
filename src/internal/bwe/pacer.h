// The pacer of one estimator: the pace queue behind a lock, fed by the video writers
// from their own threads and emptied by one pacing task. In production the task is a
// thread, started by the first queued packet and ended by `close`; with manual pacing
// there is no thread and the owner calls `pace(now)` (the network simulator does, on its
// virtual clock). Queue times and passes read the estimator's clock, so the delay a
// snapshot reports is measured on the same clock as the snapshot.
//
// Locking: `mu_` guards the queue and every field below it. The estimator calls the
// setters while holding its own lock (estimator lock, then this one, never the
// reverse). Senders are always called with no lock held: they take the estimator's
// lock to record the packet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "internal/bwe/pace_queue.h"
#include "internal/bwe/time.h"
#include "internal/bwe/writer.h"

namespace orvy::bwe {

class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  // `threaded`: a pacing thread starts with the first packet. Otherwise the owner
  // drives `pace`.
  static std::shared_ptr<Pacer> Make(double target, double factor, Clock clock, bool threaded);
  ~Pacer();

  void setTarget(double bps);
  void setCeiling(double bps);
  void setKeyFactor(double f);
  void setKeyPacing(bool on);

  // Copies the packet (header deeply, payload, attributes) and queues it; a closed
  // pacer drops it.
  void enqueue(std::shared_ptr<PacketSender> send, const rtc::RtpHeader& header,
               std::span<const uint8_t> payload, const Attributes& attrs, bool resend, bool key);
  // The age of the oldest queued packet at `now`; 0 when none waits.
  Duration delay(LocalTime now);

  // One pass at `now`, then the packets it let go are handed to their senders (no lock
  // held). Returns the pause before the next pass; none when the queue is empty, so
  // that the next pass is due when a packet is queued.
  std::optional<Duration> pace(LocalTime now);

  // Drops the queue, stops the task and waits for it (unless called from the task
  // itself). Idempotent. Packets that a pass already let go are not sent once closed.
  void close();

  bool closed() const { return closedFlag_.load(std::memory_order_acquire); }
  // Whether the pacing task has been started.
  bool running();
  // A consistent look at the queue's numbers, for tests and the simulator.
  struct State {
    double rate, keyRate, drain;
    int64_t queued, keyQueued;
    size_t packets;
  };
  State state();

 private:
  Pacer(double target, double factor, Clock clock, bool threaded);
  void run();
  void send(std::vector<PacedPacket>& packets);

  const Clock clock_;
  const bool threaded_;
  std::atomic<bool> closedFlag_{false};  // read by senders' loop without the lock

  std::mutex mu_;
  std::condition_variable wake_;
  PaceQueue queue_;
  bool running_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace orvy::bwe
