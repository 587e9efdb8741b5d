// How much parity a group gets and when a group is closed, and how the parity codec is
// named in the session description.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvy::fec {

inline constexpr std::string_view kParityMime = "video/x-orvy-fec";
inline constexpr uint32_t kParityClockRate = 90000;
inline constexpr uint8_t kParityPayloadType = 118;

// The number of parity packets (0..64) for a group of n packets at loss fraction p. With
// m = n / 2 kept within 1..64: the least k below m for which more than k losses among
// n + k packets, each lost with probability 1.5 p (at most 0.5), have a chance of at most
// 0.4 %; else m. 0 for an empty group or a loss below 0.3 % (or not a number).
int Count(int64_t n, double p);

// The share of the bandwidth that parity takes at a loss fraction: Count(16, p) / 16.
double Overhead(double p);

// Whether the held group should get its parity now: at a key frame, at 16 packets, or
// 30 ms after its first packet. An empty group never is.
bool Due(size_t held, std::chrono::nanoseconds age, bool key_frame);

// Whether a codec MIME type names the parity codec, ignoring case.
bool IsParity(std::string_view mime);

// The chance that more than k of n packets are lost, each independently with
// probability q.
double tail(int64_t n, int64_t k, double q);

}  // namespace orvy::fec
