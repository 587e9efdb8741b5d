/*
 * Nests the steps around each stream's reader or writer and drives their periodic work from one
 * timer thread. Build fills steps_ and next_due_ index for index, and the tick code relies on that
 * pairing. Run asks NextWakeLocked for the earliest time, sleeps on wake_, then lets TickDue do
 * the work. Rebound and Close change binds_ or closed_ under mu_ and notify, which ends the sleep
 * early.
 */
#include "rtc/interceptor_chain.h"

#include <pthread.h>

#include <algorithm>

namespace orvy::rtc {

Result<std::unique_ptr<InterceptorChain>> InterceptorChain::Build(std::span<const InterceptorFactory> factories,
                                                                  const ChainContext& context) {
  std::unique_ptr<InterceptorChain> chain(new InterceptorChain(context));
  for (const InterceptorFactory& make : factories) {
    auto step = make(context);
    // The steps already made are closed before the error goes back; the destructor's own Close
    // then finds closed_ set and does nothing.
    if (!step.ok()) {
      (void)chain->Close();
      return step.error();
    }
    chain->steps_.push_back(std::move(*step));
  }
  SteadyTime now = context.clock.Now();
  for (const auto& step : chain->steps_) {
    chain->next_due_.push_back(step->period().count() > 0 ? now + step->period() : SteadyTime::max());
  }
  return chain;
}

InterceptorChain::~InterceptorChain() { (void)Close(); }

void InterceptorChain::BindRtcpWriter(const std::shared_ptr<RtcpWriter>& transport) {
  for (const auto& step : steps_) step->BindRtcpWriter(transport);
}

std::shared_ptr<RtcpReader> InterceptorChain::BindRtcpReader(std::shared_ptr<RtcpReader> sink) {
  // The first step added sees received packets first: wrap from the last one out.
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) sink = (*it)->BindRtcpReader(std::move(sink));
  return sink;
}

std::shared_ptr<RtpWriter> InterceptorChain::BindLocalStream(const StreamInfo& info,
                                                             std::shared_ptr<RtpWriter> transport) {
  // The first step added writes last, next to the transport.
  for (const auto& step : steps_) transport = step->BindLocalStream(info, std::move(transport));
  Rebound();
  return transport;
}

void InterceptorChain::UnbindLocalStream(const StreamInfo& info) {
  for (const auto& step : steps_) step->UnbindLocalStream(info);
}

std::shared_ptr<RtpReader> InterceptorChain::BindRemoteStream(const StreamInfo& info,
                                                              std::shared_ptr<RtpReader> sink) {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) sink = (*it)->BindRemoteStream(info, std::move(sink));
  Rebound();
  return sink;
}

void InterceptorChain::Rebound() {
  {
    std::lock_guard lock(mu_);
    ++binds_;
  }
  wake_.notify_all();
}

void InterceptorChain::UnbindRemoteStream(const StreamInfo& info) {
  for (const auto& step : steps_) step->UnbindRemoteStream(info);
}

void InterceptorChain::Start() {
  std::lock_guard lock(mu_);
  // A thread started after Close would not be joined, as later Close calls return early, and
  // destroying a joinable std::thread terminates the program.
  if (started_ || closed_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void InterceptorChain::TickDue(SteadyTime now) {
  std::vector<size_t> due;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i]->NextTick(next_due_[i]) > now) continue;
      // With a 100 ms period, a tick due at 1000 ms but run at 1350 is next due at 1350, not 1100:
      // one extra tick, then the normal spacing from there.
      due.push_back(i);
      // A late timer catches up by one period, not by a burst of ticks.
      next_due_[i] = std::max(next_due_[i] + steps_[i]->period(), now);
    }
  }
  for (size_t i : due) steps_[i]->Tick(now);
}

std::optional<SteadyTime> InterceptorChain::NextWake() {
  std::lock_guard lock(mu_);
  return NextWakeLocked();
}

std::optional<SteadyTime> InterceptorChain::NextWakeLocked() {
  std::optional<SteadyTime> next;
  for (size_t i = 0; i < steps_.size(); ++i) {
    // Skipping on the plain due time is right only while NextTick puts a tick off and never brings
    // it forward.
    if (next_due_[i] == SteadyTime::max() || (next && next_due_[i] >= *next)) continue;
    // A step passed over here keeps its old due time, so it may be due at once when it has work
    // again.
    if (!steps_[i]->Ticking()) continue;
    const SteadyTime due = steps_[i]->NextTick(next_due_[i]);
    if (!next || due < *next) next = due;
  }
  return next;
}

void InterceptorChain::Run() {
  // Named, so that a count of wake-ups or a profile tells it from the program's others.
  pthread_setname_np(pthread_self(), "rtc-ticks");
  std::unique_lock lock(mu_);
  while (!closed_) {
    // Lets the waits tell a new bind from a spurious wake-up. After either wait the loop computes
    // the time afresh, since a bind may have given a step work.
    const uint64_t binds = binds_;
    std::optional<SteadyTime> next = NextWakeLocked();
    if (!next) {
      wake_.wait(lock, [&] { return closed_ || binds_ != binds; });
      continue;
    }
    // The injected clock may differ from the steady clock: wait for the difference.
    SteadyTime now = context_.clock.Now();
    if (*next > now) {
      wake_.wait_for(lock, *next - now, [&] { return closed_ || binds_ != binds; });
      continue;
    }
    // TickDue locks mu_ itself, and a std::mutex cannot be locked twice by one thread.
    lock.unlock();
    TickDue(now);
    lock.lock();
  }
}

Status InterceptorChain::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  wake_.notify_all();
  // Joined before the steps are closed, so the timer thread cannot tick a closed step, and without
  // mu_, which Run needs in order to leave its loop.
  if (thread_.joinable()) thread_.join();
  Status result = Ok();
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    Status closed = (*it)->Close();
    // The first error is kept, but the remaining steps are still closed.
    if (!closed.ok() && result.ok()) result = closed;
  }
  return result;
}

}  // namespace orvy::rtc
