// How fast the program comes up: the time from exec to the page's first bridge call, and
// the resident memory once the page has booted (the program and the web view's processes
// together). Each round is a fresh process: this driver execs itself with --round, which
// runs the shell as the program does (its own page, a throw-away settings folder) and
// reports. Beside each client round runs a bare web view in a window (--bare) that loads the
// client's own page the way the shell serves it, with a stub of the bridge's native side: the
// floor that the toolkit and the page set on this machine at this moment, so a loaded machine
// shows as such; the client's round minus it is the program's own share. The same bare web
// view with a one-line page (--bare-page) shows what the page itself costs. Both run in this
// program, which loads every library the client links; the same-page bare web view in a
// program of its own (startup_bare, beside this one) loads only the toolkit's, and the
// difference between the two is what those libraries cost a start before any of the
// program's code runs. Then, from the rounds' own start-up marks, where the time goes step by
// step, the CPU, threads and descriptors each process had by its first call (figures that
// load moves less than the times), and what its resident memory is by kind of mapping. Under
// callgrind a round writes its counts up to the first call to a file of their own.
// Needs a display and a session bus:
//   dbus-run-session -- xvfb-run -a build/bench/startup/startup_bench [rounds, default 7]
// ORVY_BENCH_CLIENT names another build's startup_bench whose --round runs in place of this
// one's (the client before a change, measured against the same bare web views).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_webview.h"
#include "common/startup_marks.h"
#include "round_report.h"
#include "shell/startup.h"

extern char** environ;

namespace {

// One round of the client, in this fresh process.
int Round(int64_t exec_ns, const std::string& config_dir) {
  static FirstCall first;
  std::atomic<bool> reported{false};
  orvy::platform::Desktop* desktop = nullptr;
  std::string id = "se.quillmoor.orvy.bench" + std::to_string(getpid());
  char* argv[] = {const_cast<char*>("startup_bench"), nullptr};
  orvy::platform::InstanceClaim claim = orvy::platform::ClaimInstance(id, 1, argv);

  orvy::shell::Launch launch;
  launch.instance = claim.instance;
  std::string config = config_dir;
  launch.getenv = [config](const char* name) -> const char* {
    if (std::string(name) == "ORVY_CONFIG_DIR") return config.c_str();
    if (std::string(name) == "HOME") return nullptr;  // no log file: the report goes to stdout
    return std::getenv(name);
  };
  launch.make_desktop = [&](std::shared_ptr<orvy::platform::Instance> instance, orvy::platform::AppOptions o) {
    auto inner = std::move(o.service);
    o.service = [&, inner](const std::string& op, const nlohmann::ordered_json& args) {
      first.Take();
      auto r = inner(op, args);
      if (op == "Boot" && !reported.exchange(true)) {
        // Let the page draw what Boot gave it before measuring.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Report(exec_ns, first);
        desktop->Quit();
      }
      return r;
    };
    auto made = orvy::platform::CreateDesktop(std::move(instance), std::move(o));
    if (made.ok()) desktop = made->get();
    return made;
  };
  return orvy::shell::RunShell(std::move(launch));
}

struct Sample {
  double ms;
  long long rss, pss, pss_total;
  double cpu_ms;
  struct Mark {
    std::string step;
    double ms;   // after exec
    double mib;  // resident then
  };
  std::vector<Mark> marks;
  std::map<std::string, Threads> threads;             // by the first call, by thread name
  std::map<std::string, int> fds;                     // open at the first call, by kind
  std::map<std::string, double> mem;                  // resident at the report, KiB by kind of mapping
};

// Which round a spawned process runs.
enum class Kind { client, bare, bare_page, bare_alone };

// Runs one round in a fresh process (this program with --round or --bare, or the bare web
// view's own program) and reads its report.
bool Spawn(const std::filesystem::path& self, Kind kind, Sample& s) {
  std::string dir = (std::filesystem::temp_directory_path() / ("orvy-bench-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string start = std::to_string(MonotonicNs());
  std::string program = kind == Kind::bare_alone ? (self.parent_path() / "startup_bare").string() : self.string();
  const char* other = std::getenv("ORVY_BENCH_CLIENT");
  if (kind == Kind::client && other != nullptr && *other != '\0') program = other;
  std::string round = "--round", bare = "--bare", bare_page = "--bare-page";
  std::vector<char*> argv = {program.data()};
  if (kind == Kind::client) argv.insert(argv.end(), {round.data(), start.data(), dir.data()});
  if (kind == Kind::bare) argv.insert(argv.end(), {bare.data(), start.data()});
  if (kind == Kind::bare_page) argv.insert(argv.end(), {bare_page.data(), start.data()});
  if (kind == Kind::bare_alone) argv.push_back(start.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return false;
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  std::istringstream line(out);
  if (line >> s.ms >> s.rss >> s.pss >> s.pss_total >> s.cpu_ms) {
    std::string word;
    double value = 0;
    while (line >> word >> value) {
      long long count = 0;  // a mark's resident KiB, a thread name's number of threads
      if (word == "cpu" || word == "mark") line >> count;
      std::string name;
      std::getline(line >> std::ws, name);
      if (word == "mark") s.marks.push_back({name, value, static_cast<double>(count) / 1024.0});
      if (word == "cpu") s.threads[name] = Threads{value, static_cast<int>(count)};
      if (word == "fd") s.fds[name] = static_cast<int>(value);
      if (word == "mem") s.mem[name] = value;
    }
    return true;
  }
  static constexpr const char* kNames[] = {"client", "bare web view", "bare web view with the one-line page",
                                           "bare web view alone"};
  std::fprintf(stderr, "%s: no report (%s)\n", kNames[static_cast<int>(kind)], out.c_str());
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The threads (by name) and the CPU each had used by the first call: medians over the rounds
// (0 in a round without it), the client's beside the bare web view's.
void PrintThreads(const std::vector<Sample>& client, const std::vector<Sample>& bare) {
  auto medians = [](const std::vector<Sample>& rounds) {
    std::map<std::string, Threads> out;
    std::map<std::string, int> seen;
    for (const auto& r : rounds) {
      for (const auto& [name, t] : r.threads) seen[name];
    }
    for (const auto& [name, unused] : seen) {
      std::vector<double> cpu, count;
      for (const auto& r : rounds) {
        auto it = r.threads.find(name);
        cpu.push_back(it == r.threads.end() ? 0 : it->second.cpu_ms);
        count.push_back(it == r.threads.end() ? 0 : it->second.count);
      }
      out[name] = Threads{Median(cpu), static_cast<int>(Median(count))};
    }
    return out;
  };
  std::map<std::string, Threads> ours = medians(client), floor = medians(bare);
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, t] : ours) order.emplace_back(-t.cpu_ms, name);
  for (const auto& [name, t] : floor) {
    if (!ours.count(name)) order.emplace_back(-t.cpu_ms, name);
  }
  std::sort(order.begin(), order.end());
  int ours_n = 0, floor_n = 0;
  for (const auto& [name, t] : ours) ours_n += t.count;
  for (const auto& [name, t] : floor) floor_n += t.count;
  std::printf("threads by the first bridge call (medians): client %d, bare web view %d; CPU by thread name (ms, "
              "threads of that name):\n",
              ours_n, floor_n);
  for (const auto& [neg, name] : order) {
    Threads a = ours.count(name) ? ours[name] : Threads{}, b = floor.count(name) ? floor[name] : Threads{};
    std::printf("  %-18s client %6.0f (%d)   bare %6.0f (%d)\n", name.c_str(), a.cpu_ms, a.count, b.cpu_ms, b.count);
  }
}

// The descriptors open at the first call, by kind: medians over the rounds.
void PrintFds(const std::vector<Sample>& client, const std::vector<Sample>& bare) {
  auto median = [](const std::vector<Sample>& rounds, const std::string& kind) {
    std::vector<double> v;
    for (const auto& r : rounds) {
      auto it = r.fds.find(kind);
      v.push_back(it == r.fds.end() ? 0 : it->second);
    }
    return Median(v);
  };
  std::printf("open at the first bridge call (medians), client / bare web view:");
  for (const char* kind : {"socket", "file", "pipe", "anon"}) {
    std::printf(" %s %.0f / %.0f", kind, median(client, kind), median(bare, kind));
  }
  std::printf("\n");
}

// What the resident memory is, by kind of mapping: medians over the rounds for the client
// and the bare web view, and the median of the per-round differences. The client's own
// code and heap are its share proper; the shared drawing buffers move between the two
// with what the pages have drawn by then.
void PrintMemory(const std::vector<Sample>& client, const std::vector<Sample>& bare) {
  auto kib = [](const Sample& s, const std::string& kind) {
    auto it = s.mem.find(kind);
    return it == s.mem.end() ? 0.0 : it->second;
  };
  std::printf("resident by kind of mapping at the report (medians, MiB), client / bare web view / the difference "
              "per round:\n");
  for (const char* kind : {"code", "libraries", "anonymous", "stacks", "shared", "files"}) {
    std::vector<double> c, b, d;
    for (size_t i = 0; i < client.size() && i < bare.size(); ++i) {
      c.push_back(kib(client[i], kind));
      b.push_back(kib(bare[i], kind));
      d.push_back(kib(client[i], kind) - kib(bare[i], kind));
    }
    if (c.empty()) return;
    std::printf("  %-10s %7.2f / %7.2f / %+6.2f\n", kind, Median(c) / 1024, Median(b) / 1024, Median(d) / 1024);
  }
}

// Where the time and the memory go: each start-up mark of the client with the time since
// the one before it in the same round and since exec, and the resident memory it added
// (medians over the rounds), in the order of the first round, beside the bare web view's
// mark of the same name; marks after the page's first call are set apart.
void PrintSteps(const std::vector<Sample>& client, const std::vector<Sample>& bare) {
  struct Step {
    std::vector<double> took, at, grew;
  };
  auto collect = [](const std::vector<Sample>& rounds, std::vector<std::string>* order) {
    std::map<std::string, Step> steps;
    for (const auto& r : rounds) {
      double before = 0, had = 0;
      for (const auto& m : r.marks) {
        if (order != nullptr && !steps.count(m.step)) order->push_back(m.step);
        Step& s = steps[m.step];
        s.took.push_back(m.ms - before);
        s.at.push_back(m.ms);
        s.grew.push_back(had > 0 ? m.mib - had : 0);
        before = m.ms;
        had = m.mib;
      }
    }
    return steps;
  };
  std::vector<std::string> order;
  std::map<std::string, Step> ours = collect(client, &order), floor = collect(bare, nullptr);
  if (order.empty()) return;
  std::vector<double> first;
  for (const auto& r : client) first.push_back(r.ms);
  const double first_call = Median(first);
  std::printf("where the client's time and memory go (medians of its start-up marks: the step's own time, when it "
              "ended after exec, the resident memory it added; the bare web view's step of the same name beside "
              "it):\n");
  bool after = false;
  for (const auto& step : order) {
    const Step& s = ours[step];
    const double end = Median(s.at);
    if (!after && end > first_call) {
      std::printf("  %-30s %8s %9.1f ms\n", "the page's first bridge call", "", first_call);
      after = true;
    }
    std::printf("  %-30s %+8.1f %9.1f ms %+6.2f MiB", step.c_str(), Median(s.took), end, Median(s.grew));
    if (auto it = floor.find(step); it != floor.end()) {
      const Step& b = it->second;
      std::printf("   bare %+8.1f %9.1f ms %+6.2f MiB", Median(b.took), Median(b.at), Median(b.grew));
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  orvy::MarkStartup("loaded");
  if (argc == 4 && std::string(argv[1]) == "--round") return Round(std::atoll(argv[2]), argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--bare") return RunBareRound(BarePage::same, std::atoll(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--bare-page") return RunBareRound(BarePage::one_line, std::atoll(argv[2]));
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  if (const char* other = std::getenv("ORVY_BENCH_CLIENT"); other != nullptr && *other != '\0') {
    std::printf("the client's rounds run in %s\n", other);
  }
  std::vector<Sample> client, bare, page, alone;
  for (int i = 0; i < rounds; ++i) {
    // Side by side, so that all four see the machine as it is in that moment.
    Sample c{}, b{}, p{}, a{};
    if (!Spawn(self, Kind::client, c) || !Spawn(self, Kind::bare, b) || !Spawn(self, Kind::bare_page, p) ||
        !Spawn(self, Kind::bare_alone, a)) {
      return 1;
    }
    std::printf("round %d: client: first bridge call %.1f ms after exec, resident %.1f MiB (proportional %.1f MiB, "
                "%.1f MiB with the web view's processes); bare web view, same page: %.1f ms, resident %.1f MiB "
                "(%.1f MiB, %.1f MiB); bare page: %.1f ms, %.1f MiB; same page alone: %.1f ms, %.1f MiB\n",
                i + 1, c.ms, c.rss / 1024.0, c.pss / 1024.0, c.pss_total / 1024.0, b.ms, b.rss / 1024.0,
                b.pss / 1024.0, b.pss_total / 1024.0, p.ms, p.rss / 1024.0, a.ms, a.rss / 1024.0);
    std::fflush(stdout);
    client.push_back(c);
    bare.push_back(b);
    page.push_back(p);
    alone.push_back(a);
  }
  auto median = [](const std::vector<Sample>& samples, auto field) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(static_cast<double>(field(s)));
    return Median(v);
  };
  // The median over the rounds of one figure's difference between two runs of each round.
  auto added = [](const std::vector<Sample>& more, const std::vector<Sample>& less, auto field) {
    std::vector<double> v;
    for (size_t i = 0; i < more.size(); ++i) v.push_back(static_cast<double>(field(more[i]) - field(less[i])));
    return Median(v);
  };
  auto ms = [](const Sample& s) { return s.ms; };
  auto rss = [](const Sample& s) { return s.rss / 1024.0; };
  auto pss = [](const Sample& s) { return s.pss / 1024.0; };
  auto total = [](const Sample& s) { return s.pss_total / 1024.0; };
  auto cpu = [](const Sample& s) { return s.cpu_ms; };
  std::printf("median of %d: client: first bridge call %.1f ms (goal < 400), resident %.1f MiB (goal < 150), "
              "proportional %.1f MiB, %.1f MiB with the web view's processes\n",
              rounds, median(client, ms), median(client, rss), median(client, pss), median(client, total));
  std::printf("median of %d: bare web view, same page: %.1f ms, resident %.1f MiB, proportional %.1f MiB, %.1f MiB "
              "with its processes\n",
              rounds, median(bare, ms), median(bare, rss), median(bare, pss), median(bare, total));
  std::printf("median of %d: bare web view, bare page: %.1f ms, resident %.1f MiB, proportional %.1f MiB, %.1f MiB "
              "with its processes\n",
              rounds, median(page, ms), median(page, rss), median(page, pss), median(page, total));
  std::printf("median of %d: bare web view alone, same page: %.1f ms, resident %.1f MiB, proportional %.1f MiB, "
              "%.1f MiB with its processes\n",
              rounds, median(alone, ms), median(alone, rss), median(alone, pss), median(alone, total));
  std::printf("the program's own share, beside the same page (median of the differences per round): %.1f ms, %.1f "
              "MiB resident, %.1f MiB with the web view's processes\n",
              added(client, bare, ms), added(client, bare, rss), added(client, bare, total));
  std::printf("the program's and its page's, beside the bare page (the same): %.1f ms, %.1f MiB resident, %.1f MiB "
              "with the web view's processes\n",
              added(client, page, ms), added(client, page, rss), added(client, page, total));
  std::printf("the libraries the program links, beside a bare web view that links only the toolkit's (the bare web "
              "view in this program minus the one alone): %.1f ms, %.1f MiB resident\n",
              added(bare, alone, ms), added(bare, alone, rss));
  std::printf("CPU of the process by the first bridge call (medians): client %.1f ms, bare web view %.1f ms (bare "
              "page %.1f ms), alone %.1f ms; the program's own %.1f ms, its libraries' %.1f ms\n",
              median(client, cpu), median(bare, cpu), median(page, cpu), median(alone, cpu),
              added(client, bare, cpu), added(bare, alone, cpu));
  PrintThreads(client, bare);
  PrintFds(client, bare);
  PrintMemory(client, bare);
  PrintSteps(client, bare);
  return 0;
}
