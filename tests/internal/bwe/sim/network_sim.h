// A deterministic network simulator for the estimator, on a virtual clock. A synthetic
// encoder follows the estimator's target at 30 frames a second (frame sizes vary by
// up to ±15 %, the first frame is a key frame three times as large) and cuts frames into
// packets of at most 1,200 bytes. They go through the estimator's real video writer and
// pacer to a stamper standing in for the stack, over a bottleneck link (capacity
// schedule, drop-tail buffer measured in time at the current capacity, one-way delay,
// optional random loss and reordering) to a receiver that reports arrivals every 50 ms
// in real transport-wide feedback, which travels back (one-way delay, optional
// blackouts) and is parsed by the real RTCP parser before the estimator sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "internal/bwe/estimator.h"
#include "internal/bwe/time.h"

namespace orvy::bwe::sim {

struct CapacityStep {
  Duration at;  // from the start
  double bps;
};

struct Window {
  Duration from, to;
};

struct Scenario {
  std::string name;
  std::vector<CapacityStep> capacity;  // the first step is at 0
  Duration duration{};
  Duration oneWay = std::chrono::milliseconds(50);  // each direction
  Duration buffer = std::chrono::milliseconds(300);
  double loss = 0;              // random loss after the bottleneck, 0 to 1
  double reorder = 0;           // share of packets held back after the bottleneck
  Duration reorderBy{};         // by how much
  std::vector<Window> blackouts;  // feedback sent in these windows is lost
  std::vector<Duration> phases;   // phase starts; none: the capacity steps
  uint64_t seed = 1;
  // Calls made on the estimator at given times (tests).
  struct Action {
    Duration at;
    std::function<void(Estimator&)> fn;
  };
  std::vector<Action> actions;
};

// The start rate of the smallest share, to which the share-start scenarios reset the
// estimator.
inline constexpr int64_t kShareStart = 1'500'000;

// The scenarios the benchmark and the tests share.
std::vector<Scenario> Scenarios();
// The scenarios of one name (several variants may share it); empty when unknown.
std::vector<Scenario> ScenariosNamed(const std::string& name);

struct Sample {  // every 100 ms
  Duration t;
  int64_t target;
  int64_t acked;
  int64_t ceiling;
  Duration linkQueue;   // queueing delay of the last packet that entered the link
  Duration pacerDelay;
  double capacity;
  int64_t delayTarget;
  int64_t lossTarget;
  std::string usage;
  double loss;  // the estimator's last loss window
};

struct PacketRecord {
  Duration entered;  // reached the bottleneck
  Duration queued;   // waited there (0 when dropped by the buffer)
  Duration left;     // left the bottleneck
  int64_t bytes;
  bool bufferDrop;   // the buffer was full
  bool lost;         // random loss after the bottleneck
};

struct Phase {
  Duration from, to;
  double capacity;       // at the phase start
  double utilisation;    // bits the link carried / what it could carry
  Duration q50, q95;     // queueing delay at the bottleneck
  Duration pacer95;      // pacer queue, p95 of the samples
  double loss;           // dropped / entered
  std::optional<Duration> converge;  // after a capacity step; see Converge()
  double meanTarget;
};

struct Run {
  Scenario scenario;
  std::vector<Sample> samples;
  std::vector<PacketRecord> packets;
  std::vector<Phase> phases;
  std::optional<Duration> ceilingLearned;  // first sample with a ceiling
  int64_t feedbacks = 0;
  int64_t feedbackBytes = 0;
};

Run Simulate(const Scenario& s);

// The time after `from` until the target first meets the capacity of a step: at or
// under it after a step down, at or above 80 % of it after a step up.
std::optional<Duration> Converge(const Run& run, Duration from, Duration to, double before, double after);

// Queueing-delay percentile (0 to 1) of the packets that entered in [from, to) and
// were not dropped.
Duration QueuePercentile(const Run& run, Duration from, Duration to, double p);
double LossBetween(const Run& run, Duration from, Duration to);

void PrintTable(std::ostream& out, const Run& run);
void PrintTrace(std::ostream& out, const Run& run);

}  // namespace orvy::bwe::sim
