/*
 * Translates between gateway messages and plain values. DecodeFrame yields a GatewayFrame, whose
 * data ReleaseIn and ReconnectAfter can then read, answering a wrong type with an empty string or
 * zero instead of throwing. EncodeFrame wraps outgoing data, such as what IdentifyData builds, in
 * the same envelope.
 */
#include "core/gateway_frames.h"

namespace orvy::core {

std::optional<GatewayFrame> DecodeFrame(std::string_view text) {
  // A frame nested deeper than the bound is skipped like any undecodable one: the page
  // and the voice engine get copies and encodings of it, which recurse per level.
  Json j = ParseJSON(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("t");
  // The get below throws on a value that is not a string, so the type is settled first.
  if (t == j.end() || !t->is_string()) return std::nullopt;
  GatewayFrame f;
  f.type = t->get<std::string>();
  if (auto d = j.find("d"); d != j.end()) f.data = std::move(*d);
  return f;
}

std::string EncodeFrame(std::string_view op, const Json& value) {
  Json frame = Json::object();
  frame["t"] = op;
  frame["d"] = value;
  return Dump(frame);
}

Json IdentifyData(const std::string& token) {
  Json caps = Json::array();
  for (const char* c : kGatewayCapabilities) caps.push_back(c);
  // Every inner pair starts with a string, so the list becomes an object rather than an array.
  return Json{{"token", token}, {"client", "desktop"}, {"capabilities", std::move(caps)}};
}

bool IsVoiceFrame(std::string_view type) { return type.size() >= 6 && type.substr(0, 6) == "VOICE_"; }

std::string ReleaseIn(const GatewayFrame& frame) {
  const char* key = frame.type == "READY" ? "desktop_release" : frame.type == "DESKTOP_RELEASE" ? "version" : nullptr;
  if (!key || !frame.data.is_object()) return "";
  auto v = frame.data.find(key);
  if (v == frame.data.end() || !v->is_string()) return "";
  return v->get<std::string>();
}

std::chrono::milliseconds ReconnectAfter(const Json& data) {
  constexpr int64_t kDay = 24 * 60 * 60 * 1000;
  if (!data.is_object()) return std::chrono::milliseconds(0);
  auto v = data.find("after_ms");
  if (v == data.end() || !v->is_number_integer()) return std::chrono::milliseconds(0);
  int64_t ms = 0;
  if (v->is_number_unsigned()) {
    // Compared while still unsigned: 2^63 cast first would turn negative and end as 0 instead of a
    // day.
    ms = v->get<uint64_t>() > static_cast<uint64_t>(kDay) ? kDay : static_cast<int64_t>(v->get<uint64_t>());
  } else {
    ms = v->get<int64_t>();
  }
  if (ms < 0) ms = 0;
  if (ms > kDay) ms = kDay;
  return std::chrono::milliseconds(ms);
}

std::string GatewayURL(std::string_view base_url) {
  std::string url(base_url);
  // A base URL without "http" keeps its scheme and only gains the path.
  if (size_t at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url + "/api/v1/gateway";
}

}  // namespace orvy::core
