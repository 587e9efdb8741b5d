// Seals one JSON value for the independent opener:
//   analytics_tool seal --pub <65-byte hex> --field F --kind K --id I [--limit N]
// reads the value on standard input and prints the sealed text on one line (exit 1 when
// it cannot be sealed).
//   analytics_tool scrub [--light]
// scrubs standard input and writes the result.
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "internal/qeltanalytics/key.h"
#include "internal/qeltanalytics/key_minter.h"
#include "internal/qeltanalytics/scrub.h"
#include "internal/qeltanalytics/seal.h"

using namespace orvy::qeltanalytics;

namespace {

int Usage() {
  std::cerr << "usage: analytics_tool seal --pub HEX --field F --kind K --id I [--limit N] < value.json\n"
               "       analytics_tool scrub [--light] < text\n";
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "scrub") return ScrubMain(argc, argv);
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
