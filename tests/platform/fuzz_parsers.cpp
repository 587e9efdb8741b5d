// The parsers that read what the page sends: the call envelope, request addresses, origins,
// navigation targets and byte ranges. None may crash, and what they accept must hold up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/bridge.h"
#include "platform/navigation.h"
#include "platform/origin.h"

using namespace orvy::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  auto call = ParseCall(text);
  if (call.ok()) {
    if (call->op.empty() || !call->args.is_array()) std::abort();
    // Whatever an operation answers, the reply is JSON.
    std::string reply = EncodeReply(std::string(text));
    if (!nlohmann::json::accept(reply)) std::abort();
  }
  if (!nlohmann::json::accept(EncodeReply(orvy::Error(text)))) std::abort();

  HttpRequest req;
  SplitRequestUrl(text, req);
  if (req.raw_path.empty() || req.raw_path.find('?') != std::string::npos) std::abort();
  OriginOf(text);
  IsAppUrl(text);
  DecideNavigation(NavigationAsk{text, size % 2 == 0, size % 3 == 0, false});

  req.method = "GET";
  req.headers.Add("Range", text);
  static const std::string content(1000, 'x');
  HttpResponse r = ServeContent(req, content, "text/plain");
  if (r.status == 206) {
    auto body = ReadAll(*r.stream, content.size());
    if (!body.ok() || body->empty() || std::to_string(body->size()) != r.headers.Get("Content-Length")) std::abort();
  }
  return 0;
}
