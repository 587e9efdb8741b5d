// Receive statistics of a connection's incoming streams, per SSRC: packets received,
// packets lost (RFC 3550 A.3, cumulative) and jitter (A.8, in seconds). The quality
// reports read them through the process-wide registry, by connection; the entry leaves
// the registry when the step closes with its connection, so a closed connection's
// statistics are no longer found.
//
// Lock: `mu_` guards the streams. The registry has its own lock, never held with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "rtc/interceptor.h"
#include "rtc/receive_statistics.h"

namespace orvy::rtc {

struct InboundStats {
  int64_t received = 0;
  int64_t lost = 0;
  double jitter = 0;  // seconds
  bool operator==(const InboundStats&) const = default;
};

class ReceiveStats final : public Interceptor {
 public:
  static InterceptorFactory Factory();
  explicit ReceiveStats(const void* connection) : connection_(connection) {}

  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) override;
  Status Close() override;

  std::optional<InboundStats> Get(uint32_t ssrc) const;

 private:
  void Arrived(const RtpPacket& packet, SteadyTime arrival);

  const void* const connection_;
  mutable std::mutex mu_;
  // Kept after a stream ends: a stream's counts stay readable while its connection lives.
  std::map<uint32_t, ReceiveStatistics> streams_;
};

// The registry of statistics by connection (identity), safe for concurrent use.
namespace inbound_registry {
void Put(const void* connection, std::weak_ptr<ReceiveStats> stats);
void Remove(const void* connection);
// The connection's statistics step, or null when it has none (or has closed).
std::shared_ptr<ReceiveStats> Find(const void* connection);
}  // namespace inbound_registry

}  // namespace orvy::rtc
