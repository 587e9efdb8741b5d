/*
 * Converts a file part between the page's JSON and the struct, passing the base64 text through
 * undecoded.
 */
#include "common/text.h"
#include "core/core.h"
#include "core/json.h"

namespace orvy::core {

Result<FilePart> FilePartFromJSON(const Json& j) {
  if (!j.is_object()) return Error("file part: not an object");
  FilePart p;
  const std::pair<const char*, std::string*> keys[] = {
      {"name", &p.name}, {"mime", &p.mime}, {"b64", &p.b64}, {"field", &p.field}};
  for (const auto& [key, out] : keys) {
    auto it = j.find(key);
    // Null counts as missing, so the member stays empty; a number or object fails the whole part.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Error(Sprintf("file part: %s is not a text", Quote(key).c_str()));
    *out = it->get<std::string>();
  }
  return p;
}

Json FilePartJSON(const FilePart& p) {
  Json j = {{"name", p.name}, {"mime", p.mime}, {"b64", p.b64}};
  // Reading back an omitted field gives an empty one again.
  if (!p.field.empty()) j["field"] = p.field;
  return j;
}

}  // namespace orvy::core
