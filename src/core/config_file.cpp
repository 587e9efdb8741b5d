/*
 * Converts the saved settings between JSON text and SavedConfig. The production session sits at
 * the top level of the document, beside "environment", while test sessions sit by name under
 * "tests". DecodeConfig rejects the whole text at the first member of a wrong type, so callers
 * never get half a configuration.
 */
#include "core/config_file.h"

#include "common/json.h"
#include "common/json_bound.h"

namespace orvy::core {

namespace {

using nlohmann::json;

Error BadShape() { return Error("config.json: not a settings object"); }

// A string member, absent or null reading as empty; false for any other type.
bool ReadString(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadSession(const json& value, Session& out) {
  // A null session reads as an empty one, so a test entry set to null still keeps its name.
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  return ReadString(value, "server_url", out.serverURL) && ReadString(value, "token", out.token);
}

}  // namespace

Result<SavedConfig> DecodeConfig(std::string_view bytes) {
  json doc = ParseJsonBounded<json>(bytes);
  if (doc.is_discarded()) return Error("config.json: not JSON");
  if (!doc.is_object()) return BadShape();
  SavedConfig config;
  // The document itself is passed as the production session, as its keys are at the top level.
  if (!ReadSession(doc, config.production) || !ReadString(doc, "environment", config.environment)) {
    return BadShape();
  }
  if (auto tests = doc.find("tests"); tests != doc.end() && !tests->is_null()) {
    if (!tests->is_object()) return BadShape();
    for (const auto& [name, value] : tests->items()) {
      Session session;
      if (!ReadSession(value, session)) return BadShape();
      config.tests.insert_or_assign(name, std::move(session));
    }
  }
  return config;
}

// A token is written only when its session's name is in keepTokens; otherwise it is left out and
// decodes as empty. The ordered type keeps the keys in the order they are set here.
std::string EncodeConfig(const SavedConfig& config, const std::set<std::string, std::less<>>& keepTokens) {
  auto session = [&](std::string_view name, const Session& s) {
    nlohmann::ordered_json out;
    out["server_url"] = s.serverURL;
    if (!s.token.empty() && keepTokens.count(name) != 0) out["token"] = s.token;
    return out;
  };
  nlohmann::ordered_json doc = session(kProduction, config.production);
  if (!config.environment.empty()) doc["environment"] = config.environment;
  if (!config.tests.empty()) {
    nlohmann::ordered_json tests = nlohmann::ordered_json::object();
    for (const auto& [name, s] : config.tests) tests[name] = session(name, s);
    doc["tests"] = std::move(tests);
  }
  // With the replace handler, a string that is not valid UTF-8 gets replacement characters, where
  // the default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace orvy::core
