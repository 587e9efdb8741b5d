// The events case of analytics_bench: usage events and sealed log lines through the queue
// (admission, sealing, batch cut and envelope encoding; no network), with the time the
// client's mutex is held per call, beside `openssl speed -seconds 2 ecdhp256` of the same
// run. A seal is one key generation and one derive, so a sealed log line cannot beat ECDH.
#include "events_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/qeltanalytics/deliver.h"
#include "internal/qeltanalytics/key_minter.h"

namespace orvy::qeltanalytics::bench {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<Record> NewClient() {
  Config c;
  c.key = testing::MintKey({});
  c.release = "0.9.6";
  c.kind = kDesktop;
  c.plan = std::string(EmbeddedPlan());
  c.dir = "/nonexistent/qelt-bench";
  c.consent = Consent{true, true};
  Seams s;
  s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  s.interactive = [] { return false; };
  return NewRecord(std::move(c), std::move(s));
}

struct Run {
  double per_second = 0;
  std::vector<double> held_us;  // the mutex held, per call
};

// Items produced by `produce` for `seconds`, cut and encoded every 200 as the tick would.
template <typename Produce>
Run Measure(double seconds, Produce produce) {
  std::shared_ptr<Record> r = NewClient();
  Run run;
  size_t items = 0, encoded = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      {
        std::lock_guard lock(r->mu);
        produce(*r);
      }
      run.held_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      ++items;
    }
    std::vector<Batch> batches;
    auto t0 = Clock::now();
    {
      std::lock_guard lock(r->mu);
      batches = Cut(*r, r->q);
      r->q.clear();
      r->q_bytes = 0;
    }
    run.held_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    for (Batch& b : batches) encoded += Envelope(*r, b, r->Now()).size();
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  run.per_second = double(items) / took;
  if (encoded == 0) std::fprintf(stderr, "nothing was encoded\n");
  return run;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

// The ops/s on the last line of `openssl speed ecdhp256`, 0 when it cannot be run.
double OpensslEcdh() {
  FILE* p = popen("openssl speed -seconds 2 ecdhp256 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[512];
  double ops = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (s.find("ecdh (nistp256)") == std::string::npos || s.find("op/s") != std::string::npos) continue;
    size_t end = s.find_last_not_of(" \n");
    size_t begin = s.find_last_of(' ', end);
    if (end != std::string::npos && begin != std::string::npos) ops = std::atof(s.substr(begin + 1, end - begin).c_str());
  }
  pclose(p);
  return ops;
}

}  // namespace

void RunEvents(bool quick) {
  double seconds = quick ? 0.5 : 3;
  Props event_props = {{"platform", "linux"}, {"size", 4}, {"loss", 0.5}};
  Run events = Measure(seconds, [&](Record& r) { EventItem(r, "voice_sampled", event_props, r.Now()); });
  Props log_props = {{"from_kbps", 900}, {"to_kbps", 600}, {"limit", "uplink"}};
  Run logs = Measure(seconds, [&](Record& r) { LogItem(r, "warn", "share.cut", log_props, 0, r.Now()); });
  double ecdh = OpensslEcdh();
  std::vector<double> held = events.held_us;
  held.insert(held.end(), logs.held_us.begin(), logs.held_us.end());

  std::printf("events/s %.0f\n", events.per_second);
  std::printf("sealed log lines/s %.0f\n", logs.per_second);
  std::printf("openssl ecdh ops/s %.0f\n", ecdh);
  if (ecdh > 0) std::printf("sealed log lines / ecdh %.0f %%\n", 100 * logs.per_second / ecdh);
  std::printf("mutex held p50 us %.1f\n", Percentile(held, 0.5));
  std::printf("mutex held p99 us %.1f\n", Percentile(held, 0.99));
}

}  // namespace orvy::qeltanalytics::bench
