// Seals one JSON value for the independent opener:
//   analytics_tool seal --pub <65-byte hex> --field F --kind K --id I [--limit N]
// reads the value on standard input and prints the sealed text on one line (exit 1 when
// it cannot be sealed).
//   analytics_tool scrub [--light]
// scrubs standard input and writes the result.
//   analytics_tool crash <segv|abort|throw|overflow|fpe> DIR [--disarm]
// arms crash capture into DIR/crash.txt (disarming again with --disarm) and dies that way.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "internal/qeltanalytics/crash.h"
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
               "       analytics_tool crash <segv|abort|throw|overflow|fpe> DIR [--disarm]\n";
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "scrub") return ScrubMain(argc, argv);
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
