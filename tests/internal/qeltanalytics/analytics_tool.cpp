// Seals one JSON value for the independent opener:
//   analytics_tool seal --pub <65-byte hex> --field F --kind K --id I [--limit N]
// reads the value on standard input and prints the sealed text on one line (exit 1 when
// it cannot be sealed).
//   analytics_tool scrub [--light]
// scrubs standard input and writes the result.
//   analytics_tool crash <segv|abort|throw|overflow|fpe> DIR [--disarm]
// arms crash capture into DIR/crash.txt (disarming again with --disarm) and dies that way.
//   analytics_tool diagnostics --pub <65-byte hex> --user U --full F --host H [--named 1]
// reads a window value on standard input, shares a bundle of it, the system's facts and a
// few log lines with those names removed, and prints the posted envelope on one line.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "internal/qeltanalytics/crash.h"
#include "internal/qeltanalytics/diagnostics.h"
#include "internal/qeltanalytics/items.h"
#include "internal/qeltanalytics/record.h"
#include "internal/qeltanalytics/key.h"
#include "internal/qeltanalytics/key_minter.h"
#include "internal/qeltanalytics/scrub.h"
#include "internal/qeltanalytics/seal.h"

using namespace orvy::qeltanalytics;

// The ways to die, each a function of its own with external linkage, so that it is
// exported (the tool links with -rdynamic) and named in the crash text as the
// application's own code.
namespace orvy::crashdriver {

volatile bool g_stop = false;

[[gnu::noinline]] void CrashSegv() {
  // Both volatile: a plain store through a pointer read from memory may still be dropped.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

[[gnu::noinline]] void CrashAbort() { std::abort(); }

[[gnu::noinline]] void CrashThrow() { throw std::runtime_error("the driver's own failure"); }

// Unbounded in practice; the volatile stop keeps the compiler from proving it endless, and
// the use of pad after the call keeps it from becoming a loop. Each frame takes a page, so
// the stack runs out long before a sanitiser's own per-call records do.
[[gnu::noinline]] int CrashOverflow(int depth) {
  volatile char pad[4096];
  pad[depth % sizeof(pad)] = static_cast<char>(depth);
  if (g_stop) return 0;
  return CrashOverflow(depth + 1) + pad[depth % sizeof(pad)];
}

// A real division trap: both operands are read at run time, since a constant dividend lets
// the compiler divide by comparing.
[[gnu::noinline]] int CrashFpe() {
  volatile int one = 1, zero = 0;
  volatile int quotient = one / zero;
  return quotient;
}

}  // namespace orvy::crashdriver

namespace {

int Usage() {
  std::cerr << "usage: analytics_tool seal --pub HEX --field F --kind K --id I [--limit N] < value.json\n"
               "       analytics_tool scrub [--light] < text\n"
               "       analytics_tool crash <segv|abort|throw|overflow|fpe> DIR [--disarm]\n"
               "       analytics_tool diagnostics --pub HEX --user U --full F --host H [--named 1] < window.json\n";
  return 2;
}

// The limits the client uses for each field and kind.
size_t LimitFor(const std::string& field, const std::string& kind) {
  if (field == "log") return 4096;
  if (field == "title") return 1024;
  return kind == "error" ? 65536 : 262144;
}

int ScrubMain(int argc, char** argv) {
  bool light = argc == 3 && std::string(argv[2]) == "--light";
  if (argc > 3 || (argc == 3 && !light)) return Usage();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << ScrubAs(input, light);
  return std::cout ? 0 : 1;
}

int CrashMain(int argc, char** argv) {
  bool disarm = argc == 5 && std::string(argv[4]) == "--disarm";
  if (argc < 4 || argc > 5 || (argc == 5 && !disarm)) return Usage();
  std::string mode = argv[2];
  if (auto armed = crash::Arm(std::string(argv[3]) + "/crash.txt"); !armed) {
    std::cerr << "analytics_tool: " << armed.error().text() << "\n";
    return 1;
  }
  if (disarm) crash::Disarm();
  using namespace orvy::crashdriver;
  if (mode == "segv") CrashSegv();
  if (mode == "abort") CrashAbort();
  if (mode == "throw") CrashThrow();
  if (mode == "overflow") return CrashOverflow(0);
  if (mode == "fpe") return CrashFpe();
  return Usage();
}

// Keeps the one POST and answers 202.
class Capture final : public Transport {
 public:
  std::string body;
  orvy::Result<HttpAnswer> Post(const HttpPost& post) override {
    body = post.body;
    return HttpAnswer{202, {}, "{}"};
  }
};

int DiagnosticsMain(std::map<std::string, std::string> args) {
  for (const char* need : {"--pub", "--user", "--full", "--host"}) {
    if (!args.count(need)) return Usage();
  }
  orvy::qeltanalytics::testing::KeySpec spec;
  spec.pub = orvy::qeltanalytics::testing::Unhex(args["--pub"]);
  Config cfg;
  cfg.key = orvy::qeltanalytics::testing::MintKey(spec);
  cfg.release = "0.9.6";
  cfg.kind = kDesktop;
  cfg.plan = std::string(EmbeddedPlan());
  cfg.dir = "/nonexistent/qelt-tool";
  cfg.consent = Consent{false, false};  // a share needs none
  auto capture = std::make_shared<Capture>();
  Seams seams = SystemSeams();
  seams.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  seams.http = capture;
  std::shared_ptr<Record> r = NewRecord(std::move(cfg), seams);
  if (!r->off.empty()) {
    std::cerr << "analytics_tool: the client is off: " << r->off << "\n";
    return 1;
  }
  std::string window((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string user = args["--user"], host = args["--host"];
  OrderedJson data = {{"system", SystemInfo()},
                      {"window", DecodeNumbersKept(window)},
                      {"log", {"started by " + user + " on " + host, "opened /home/" + user + "/notes"}}};
  bool named = args["--named"] == "1";
  Diagnostics d{named ? AccountLine(args["--full"], user, "42") : "", named,
                WithoutNames(data, NamesOf(user, args["--full"], host))};
  ShareFn share = [&r](const Shared& s, orvy::CancelPtr c, std::chrono::steady_clock::time_point deadline) {
    return ShareOn(*r, s, std::move(c), deadline);
  };
  orvy::Result<std::string> id = ShareDiagnostics(share, std::move(d), "it broke");
  if (!id) {
    std::cerr << "analytics_tool: " << id.error().text() << "\n";
    return 1;
  }
  std::cout << capture->body << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "scrub") return ScrubMain(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "diagnostics") {
    std::map<std::string, std::string> args;
    for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    return DiagnosticsMain(std::move(args));
  }
  if (argc >= 2 && std::string(argv[1]) == "crash") return CrashMain(argc, argv);
  if (argc < 2 || std::string(argv[1]) != "seal") return Usage();
  std::map<std::string, std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need : {"--pub", "--field", "--kind", "--id"}) {
    if (!args.count(need)) return Usage();
  }
  AppKey key;
  key.pub = orvy::qeltanalytics::testing::Unhex(args["--pub"]);
  key.skid = KeyId(key.pub);
  size_t limit = args.count("--limit") ? std::stoul(args["--limit"]) : LimitFor(args["--field"], args["--kind"]);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json value = Json::parse(input, nullptr, false);
  if (value.is_discarded()) {
    std::cerr << "analytics_tool: standard input is not one JSON value\n";
    return 2;
  }
  std::string sealed = Seal(key, args["--field"], args["--kind"], args["--id"], value, limit);
  std::cout << sealed << "\n";
  return sealed.empty() ? 1 : 0;
}
