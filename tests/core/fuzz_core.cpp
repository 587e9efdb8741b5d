// Outside text that Core reads: the service's answers, a typed server address, page
// values put into paths, and base64 from the page.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "core/answer.h"
#include "core/core.h"
#include "core/escape.h"
#include "core/json.h"

using namespace orvy;
using namespace orvy::core;

#define CHECK(cond) \
  if (!(cond)) std::abort()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::optional<APIError> api = ParseAPIError(in);
  Error e = AnswerError(500, in);
  if (api && !api->message.empty()) {
    CHECK(e.api() && *e.api() == *api && e.text() == api->message);
    std::optional<APIError> again = ParseAPIError(Dump(APIErrorJSON(*api)));
    // Invalid UTF-8 is replaced on the way out, so only valid texts come back whole.
    CHECK(again.has_value());
  } else {
    CHECK(e.text() == "server error (500)" && !e.api());
  }

  http::Response answer;
  answer.body = std::string(in);
  Result<std::string> body = JSONBody(answer);
  if (body.ok()) CHECK(*body == "null" || ValidJSON(*body));

  Result<std::string> url = NormalizeServerURL(in);
  if (url.ok()) CHECK(url->rfind("http://", 0) == 0 || url->rfind("https://", 0) == 0);

  std::string seg = EscapePathSegment(in);
  CHECK(seg.find_first_of("/?# \r\n") == std::string::npos);
  CHECK(seg != "." && seg != "..");

  Result<std::string> bytes = Base64Decode(in);
  if (bytes.ok()) CHECK(Base64Decode(Base64Encode(*bytes)).value_or("!") == *bytes);
  CHECK(Base64URLDecode(Base64URLEncode(in)).value_or("!") == in);
  return 0;
}
