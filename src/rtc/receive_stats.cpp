/*
 * Counts the packets that arrive on a connection's bound streams and makes the counts findable by
 * connection pointer. The factory creates a step and registers it, readers made at bind time feed
 * packets to `Arrived`, and `Get` reads one stream's totals under the same lock. The registry and
 * the readers hold the step weakly, so neither keeps it alive.
 */
#include "rtc/receive_stats.h"

#include <unordered_map>

namespace orvy::rtc {
namespace inbound_registry {
namespace {

struct Registry {
  std::mutex mu;  // guards entries
  std::unordered_map<const void*, std::weak_ptr<ReceiveStats>> entries;
};

Registry& Instance() {
  static Registry* r = new Registry;  // never destroyed: connections may close at exit
  return *r;
}

}  // namespace

void Put(const void* connection, std::weak_ptr<ReceiveStats> stats) {
  Registry& r = Instance();
  std::lock_guard lock(r.mu);
  // A second step for the same connection replaces the earlier entry.
  r.entries[connection] = std::move(stats);
}

void Remove(const void* connection) {
  Registry& r = Instance();
  std::lock_guard lock(r.mu);
  r.entries.erase(connection);
}

std::shared_ptr<ReceiveStats> Find(const void* connection) {
  Registry& r = Instance();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(connection);
  // An expired step gives null just as an absent one does. A live one is returned as a shared
  // pointer, so it outlasts the lock.
  return it == r.entries.end() ? nullptr : it->second.lock();
}

}  // namespace inbound_registry

InterceptorFactory ReceiveStats::Factory() {
  return [](const ChainContext& context) -> Result<std::shared_ptr<Interceptor>> {
    auto step = std::make_shared<ReceiveStats>(context.connection);
    if (context.connection) inbound_registry::Put(context.connection, step);
    return std::shared_ptr<Interceptor>(std::move(step));
  };
}

std::shared_ptr<RtpReader> ReceiveStats::BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) {
  {
    std::lock_guard lock(mu_);
    // Binding an SSRC again keeps its counts: try_emplace leaves an existing entry alone.
    streams_.try_emplace(info.ssrc, info.clock_rate);
  }
  return std::make_shared<WatchingRtpReader>(
      [self = WeakSelf(this)](const RtpPacket& packet, SteadyTime arrival) {
        if (auto step = self.lock()) step->Arrived(packet, arrival);
      },
      std::move(next));
}

void ReceiveStats::Arrived(const RtpPacket& packet, SteadyTime arrival) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(packet.header.ssrc);
  if (it != streams_.end()) it->second.OnPacket(packet.header.sequence_number, packet.header.timestamp, arrival);
}

std::optional<InboundStats> ReceiveStats::Get(uint32_t ssrc) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(ssrc);
  // A stream that is bound but has not started yields no value rather than zeros.
  if (it == streams_.end() || !it->second.started()) return std::nullopt;
  return InboundStats{it->second.received(), it->second.lost(), it->second.jitter_seconds()};
}

Status ReceiveStats::Close() {
  if (connection_) inbound_registry::Remove(connection_);
  return Ok();
}

}  // namespace orvy::rtc
