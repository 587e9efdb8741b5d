// The chain of one peer connection: its steps in the order they were added, the binding
// of streams through all of them, and the timer thread that runs their periodic work.
//
// Threads: binding and unbinding run on the connection's threads under its own
// serialisation; the timer thread calls Tick with no lock of the chain held. Close stops
// the thread (joined) and closes the steps, last added first; it is idempotent and must
// not be called from a Tick.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "rtc/interceptor.h"

namespace orvy::rtc {

class InterceptorChain {
 public:
  static Result<std::unique_ptr<InterceptorChain>> Build(std::span<const InterceptorFactory> factories,
                                                         const ChainContext& context);
  ~InterceptorChain();
  InterceptorChain(const InterceptorChain&) = delete;
  InterceptorChain& operator=(const InterceptorChain&) = delete;

  // Gives every step the writer of our own RTCP.
  void BindRtcpWriter(const std::shared_ptr<RtcpWriter>& transport);
  // The reader the transport pushes received RTCP into; it ends at `sink`.
  std::shared_ptr<RtcpReader> BindRtcpReader(std::shared_ptr<RtcpReader> sink);
  // The writer a local stream writes into; it ends at `transport`.
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> transport);
  void UnbindLocalStream(const StreamInfo& info);
  // The reader a remote stream's packets are pushed into; it ends at `sink`.
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> sink);
  void UnbindRemoteStream(const StreamInfo& info);

  // Starts the timer thread.
  void Start();
  // Runs the ticks that are due at `now` (the timer thread's work, for tests).
  void TickDue(SteadyTime now);
  // When the timer thread wakes next: the earliest tick due among the steps that have work
  // (Ticking), each at the time it puts its tick off to (NextTick); none when none has, and
  // the thread sleeps until a stream is bound.
  std::optional<SteadyTime> NextWake();

  Status Close();

  const std::vector<std::shared_ptr<Interceptor>>& steps() const { return steps_; }

 private:
  explicit InterceptorChain(ChainContext context) : context_(std::move(context)) {}
  void Run();
  // A stream was bound: a step may have work now.
  void Rebound();

  const ChainContext context_;
  std::vector<std::shared_ptr<Interceptor>> steps_;  // fixed by Build

  // With mu_ held.
  std::optional<SteadyTime> NextWakeLocked();

  // Guards next_due_, binds_ and closed_; never held during a Tick (a step's Ticking and
  // NextTick are asked under it).
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<SteadyTime> next_due_;  // per step; max() for steps without a period
  uint64_t binds_ = 0;                // streams bound so far: the timer looks again at each
  bool closed_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace orvy::rtc
