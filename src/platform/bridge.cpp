/*
 * Turns a message from the page into a service call, and the outcome into reply text. Run parses,
 * calls and encodes; Call does so on the caller's thread, Handle on a pool worker. A malformed
 * message, an error of the service and a thrown std::exception each become an error reply.
 */
#include "platform/bridge.h"

#include <exception>

#include "common/json_bound.h"
#include "common/log.h"
#include "common/text.h"

namespace orvy::platform {

namespace {

// Invalid UTF-8 in an error text becomes U+FFFD. With the default handler dump would throw, and
// Run also encodes a reply inside its catch block, where nothing would catch that.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

}  // namespace

Result<PageCall> ParseCall(std::string_view text) {
  bool too_deep = false;
  auto call = ParseJsonBounded<nlohmann::ordered_json>(text, &too_deep);
  if (too_deep) return Error("the call is nested too deeply");
  if (call.is_discarded()) return Error("the call is not JSON");
  if (!call.is_object()) return Error("the call is not an object");
  auto op = call.find("op");
  if (op == call.end() || !op->is_string() || op->get_ref<const std::string&>().empty()) {
    return Error("the call names no operation");
  }
  PageCall out;
  out.op = op->get<std::string>();
  auto args = call.find("args");
  if (args == call.end() || args->is_null()) {
    out.args = nlohmann::ordered_json::array();
  } else if (args->is_array()) {
    out.args = std::move(*args);
  } else {
    return Error("the arguments of " + Quote(out.op) + " are not a list");
  }
  return out;
}

std::string EncodeReply(const Result<std::string>& result) {
  if (result.ok()) {
    const std::string& value = *result;
    // An empty string is not JSON, so an operation without a value answers null.
    if (value.empty()) return R"({"result":null})";
    // The value is spliced in as text, which keeps its key order and number spelling. It is
    // checked first because a broken value would break the whole reply.
    if (nlohmann::json::accept(value)) return R"({"result":)" + value + "}";
    return EncodeReply(Error("the operation answered something that is not JSON"));
  }
  const Error& e = result.error();
  nlohmann::ordered_json error = {{"message", e.text()}};
  if (const APIError* api = e.api()) {
    nlohmann::ordered_json cause = {{"code", api->code}, {"message", api->message}};
    if (api->retry_after_ms != 0) cause["retry_after_ms"] = api->retry_after_ms;
    error["cause"] = std::move(cause);
  }
  return nlohmann::ordered_json{{"error", std::move(error)}}.dump(-1, ' ', false, kReplace);
}

std::string Bridge::Call(std::string_view message) const { return Run(*service_, message); }

std::string Bridge::Run(const ServiceCall& service, std::string_view message) {
  auto call = ParseCall(message);
  if (!call.ok()) return EncodeReply(std::move(call).error());
  // An operation that throws (a JSON value of the wrong type, say) fails that call only.
  try {
    return EncodeReply(service(call->op, call->args));
  } catch (const std::exception& e) {
    Logf("platform: operation %s failed: %s", Quote(call->op).c_str(), e.what());
    return EncodeReply(Error("the operation " + Quote(call->op) + " failed: " + e.what()));
  }
}

void Bridge::Handle(std::string message, std::function<void(std::string reply)> done) {
  // Captures the shared service and not the bridge, which is why Run is static.
  pool_->Submit([service = service_, message = std::move(message), done = std::move(done)] {
    done(Run(*service, message));
  });
}

}  // namespace orvy::platform
