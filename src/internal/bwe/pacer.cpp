/*
 * Puts one mutex around a PaceQueue and hands the released packets to their senders. In threaded
 * mode the first enqueue starts a task that alternates passes and pauses; otherwise the caller
 * drives it through pace and waits out the returned pause itself. Both paths call the senders with
 * the mutex released, so a sender may enqueue or close. After close, nothing more is queued.
 */
#include "internal/bwe/pacer.h"

#include <utility>

namespace orvy::bwe {

// The task takes its own reference with shared_from_this, which requires the pacer to be owned by
// a shared_ptr.
std::shared_ptr<Pacer> Pacer::Make(double target, double factor, Clock clock, bool threaded) {
  return std::shared_ptr<Pacer>(new Pacer(target, factor, std::move(clock), threaded));
}

Pacer::Pacer(double target, double factor, Clock clock, bool threaded)
    : clock_(std::move(clock)), threaded_(threaded), queue_(target, factor) {}

Pacer::~Pacer() {
  // Only reachable without `close` when the task never started; a started task holds
  // the pacer until it ends.
  if (thread_.joinable()) thread_.detach();
}

void Pacer::setTarget(double bps) {
  std::lock_guard lk(mu_);
  queue_.setTarget(bps);
}

void Pacer::setCeiling(double bps) {
  std::lock_guard lk(mu_);
  queue_.setCeiling(bps);
}

void Pacer::setKeyFactor(double f) {
  std::lock_guard lk(mu_);
  queue_.setKeyFactor(f);
}

void Pacer::setKeyPacing(bool on) {
  std::lock_guard lk(mu_);
  queue_.setKeyPacing(on);
}

void Pacer::enqueue(std::shared_ptr<PacketSender> send, const rtc::RtpHeader& header,
                    std::span<const uint8_t> payload, const Attributes& attrs, bool resend,
                    bool key) {
  PacedPacket p;
  p.send = std::move(send);
  p.header = header;
  // The payload is copied because the caller's span need not outlive this call, and the copying is
  // done before the lock is taken.
  p.payload.assign(payload.begin(), payload.end());
  p.attrs = attrs;
  p.size = static_cast<int64_t>(payload.size() + header.MarshalSize());
  p.resend = resend;
  p.key = key;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Read under the lock, so times follow the order of queueing; the clock must not call back
    // into a locking method of the pacer.
    p.at = clock_();
    if (!running_ && threaded_) {
      running_ = true;
      // The captured reference keeps the pacer alive until run returns, so dropping the last
      // outside reference does not stop the task; close does.
      thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }
    running_ = true;
    queue_.enqueue(std::move(p));
  }
  wake_.notify_one();
}

Duration Pacer::delay(LocalTime now) {
  std::lock_guard lk(mu_);
  return queue_.delay(now);
}

std::optional<Duration> Pacer::pace(LocalTime now) {
  PaceQueue::Pass p;
  {
    std::lock_guard lk(mu_);
    if (closed_ || queue_.empty()) return std::nullopt;
    queue_.pass(now, p);
  }
  send(p.packets);
  return p.pause;
}

void Pacer::send(std::vector<PacedPacket>& packets) {
  for (PacedPacket& p : packets) {
    // Checked before each packet, so a close in the middle of a batch leaves the rest unsent.
    if (closed()) return;
    (void)p.send->Send(p.header, p.payload, p.attrs, p.resend);
  }
}

void Pacer::run() {
  PaceQueue::Pass p;
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    queue_.pass(clock_(), p);
    lk.unlock();
    send(p.packets);
    // Releases the packets and their sender references while unlocked, instead of in the next pass
    // under the mutex.
    p.packets.clear();
    lk.lock();
    // Only closing ends the pause early; a new packet wakes the wait but does not shorten it, or
    // the debt would go unpaid.
    if (p.pause) wake_.wait_for(lk, *p.pause, [&] { return closed_; });
  }
}

void Pacer::close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    closedFlag_.store(true, std::memory_order_release);
    queue_.clear();
    // Taking the thread out under the lock gives it to one closer; a second close finds nothing to
    // join and returns at once.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // closed from a sender: the task ends as soon as the sender returns
  } else {
    // The mutex must be free here, since the task needs it to see closed_ and end.
    t.join();
  }
}

bool Pacer::running() {
  std::lock_guard lk(mu_);
  return running_;
}

Pacer::State Pacer::state() {
  std::lock_guard lk(mu_);
  return {queue_.rate(), queue_.keyRate(), queue_.drain(), queue_.queued(), queue_.keyQueued(),
          queue_.size()};
}

}  // namespace orvy::bwe
