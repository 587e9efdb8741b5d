// The datagram tap: a hook at the boundary where our datagrams leave for and arrive
// from the network (between the ICE agent and the DTLS/SRTP layer). The stack never
// needs one; tests and diagnostics put one in to drop, delay or reorder traffic.
// The ICE agent's own connectivity checks bypass it: they never reach our side.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>

namespace orvy::rtc {

enum class Way { inbound, outbound };

class DatagramTap {
 public:
  struct Verdict {
    bool drop = false;
    std::chrono::milliseconds delay{0};  // held this long, then passed on
  };
  virtual ~DatagramTap() = default;
  // Called for every datagram, from any thread: implementations must be thread-safe.
  virtual Verdict Judge(Way way, std::span<const uint8_t> datagram) = 0;
};

// A lossy, laggy link with a seeded random source, so a test sees the same pattern of
// loss for the same sequence of datagrams. Settings may change while traffic flows.
class LossyLink : public DatagramTap {
 public:
  struct Settings {
    double loss_in = 0;    // 0..1, share of inbound datagrams dropped
    double loss_out = 0;   // 0..1, share of outbound datagrams dropped
    std::chrono::milliseconds delay{0};   // added to every datagram that passes
    std::chrono::milliseconds jitter{0};  // up to this much more, at random: reorders
  };
  struct Counts {
    uint64_t passed_in = 0, dropped_in = 0, passed_out = 0, dropped_out = 0;
  };

  explicit LossyLink(uint32_t seed = 1) : random_(seed) {}

  void Set(const Settings& settings);
  void DropEverything() { Set({.loss_in = 1, .loss_out = 1}); }
  void Heal() { Set({}); }
  Counts counts() const;

  Verdict Judge(Way way, std::span<const uint8_t> datagram) override;

 private:
  mutable std::mutex mu_;  // guards everything below
  Settings settings_;
  Counts counts_;
  std::mt19937 random_;
};

}  // namespace orvy::rtc
