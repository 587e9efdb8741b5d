// Runs the bandwidth estimator on the simulated network and prints, per phase,
// utilisation, queueing delay at the bottleneck, the pacer's queue, loss and the time
// to converge after a capacity step.
//   bwe_sim --scenario rfc8867-5.1 [--trace] [--seed N]
//           [--capacity-kbps K] [--buffer-ms B] [--one-way-ms D] [--loss F]
//   bwe_sim --list
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/network_sim.h"

int main(int argc, char** argv) {
  using namespace orvy::bwe::sim;
  std::string name = "rfc8867-5.1";
  bool trace = false;
  long long seed = -1;
  double capacity = -1, buffer = -1, oneWay = -1, loss = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--scenario" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::atoll(argv[++i]);
    } else if (a == "--capacity-kbps" && i + 1 < argc) {
      capacity = std::atof(argv[++i]);
    } else if (a == "--buffer-ms" && i + 1 < argc) {
      buffer = std::atof(argv[++i]);
    } else if (a == "--one-way-ms" && i + 1 < argc) {
      oneWay = std::atof(argv[++i]);
    } else if (a == "--loss" && i + 1 < argc) {
      loss = std::atof(argv[++i]);
    } else if (a == "--list") {
      std::string last;
      for (const Scenario& s : Scenarios()) {
        if (s.name != last) std::cout << s.name << "\n";
        last = s.name;
      }
      return 0;
    } else {
      std::cerr << "usage: bwe_sim [--scenario NAME] [--trace] [--seed N] [--capacity-kbps K] [--buffer-ms B]"
                   " [--one-way-ms D] [--loss F] | --list\n";
      return 2;
    }
  }
  auto scenarios = ScenariosNamed(name);
  if (scenarios.empty()) {
    std::cerr << "bwe_sim: unknown scenario " << name << " (see --list)\n";
    return 2;
  }
  for (Scenario& s : scenarios) {
    using Ms = std::chrono::duration<double, std::milli>;
    if (seed >= 0) s.seed = static_cast<uint64_t>(seed);
    if (capacity > 0) s.capacity = {{orvy::bwe::Duration::zero(), capacity * 1000}};
    if (buffer > 0) s.buffer = std::chrono::duration_cast<orvy::bwe::Duration>(Ms(buffer));
    if (oneWay >= 0) s.oneWay = std::chrono::duration_cast<orvy::bwe::Duration>(Ms(oneWay));
    if (loss >= 0) s.loss = loss;
    Run run = Simulate(s);
    PrintTable(std::cout, run);
    if (trace) PrintTrace(std::cout, run);
    std::cout << "\n";
  }
  return 0;
}
