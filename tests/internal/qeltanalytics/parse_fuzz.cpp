// Outside text through the client's readers: app keys, plans with their route templates and
// a path matched against them, and the stored record. Nothing may crash or throw, a parsed
// key must hold what its users rely on, and a template must read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/qeltanalytics/key.h"
#include "internal/qeltanalytics/plan.h"
#include "internal/qeltanalytics/state.h"

using orvy::Result;
using namespace orvy::qeltanalytics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::string input = "qlt_prod_" + std::string(text);
      for (std::string_view key : {std::string_view(input), text}) {
        Result<AppKey> parsed = ParseKey(key);
        if (parsed.ok() && (parsed->id.size() != 16 || parsed->pub.size() != 65 || parsed->skid.size() != 8 ||
                            !ValidHost(parsed->host) || parsed->env < 1 || parsed->env > 4)) {
          abort();
        }
      }
      (void)Scheme(text);
      break;
    }
    case 1: {
      // A plan, then after a line feed a path to match.
      size_t nl = text.find('\n');
      Result<Plan> plan = ParsePlan(text.substr(0, nl));
      if (plan.ok()) {
        plan->Normalise();
        std::string_view path = nl == std::string_view::npos ? "/" : text.substr(nl + 1);
        (void)plan->Match(path);
        for (const auto& [key, props] : plan->logs) {
          for (const auto& [name, p] : props) (void)BucketOf(p.bounds, 3.5);
        }
      }
      break;
    }
    case 2:
      (void)ParseState(text);
      break;
    case 3: {
      std::string once, twice;
      if (NormRoute(text, once) && (!NormRoute(once, twice) || twice != once)) abort();
      Plan plan;
      plan.routes = {std::string(text)};
      plan.Normalise();
      (void)plan.Match(text);
      break;
    }
  }
  return 0;
}
