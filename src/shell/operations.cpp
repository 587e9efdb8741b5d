/*
 * Keeps the page operations in maps ordered by name and builds the full table on the first call of
 * PageOperations. Each group puts its handlers in through Add, and Find then gives the handler of
 * a name, or null. The maps are written only while the table is being built.
 */
#include "shell/operations.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace orvy::shell {

void Operations::Add(std::string name, Operation op, std::vector<std::string> shape) {
  if (ops_.count(name) != 0) {
    std::fprintf(stderr, "page operation %s is defined twice\n", name.c_str());
    std::abort();
  }
  // The name is copied here and moved on the next line, so these two steps can't change places.
  if (!shape.empty()) shapes_.emplace(name, std::move(shape));
  ops_.emplace(std::move(name), std::move(op));
}

std::vector<std::string> Operations::Shape(std::string_view name) const {
  auto it = shapes_.find(name);
  return it == shapes_.end() ? std::vector<std::string>{} : it->second;
}

// The pointer leads into the map's own entry, so it is good for as long as the table is.
const Operation* Operations::Find(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> Operations::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : ops_) names.push_back(name);
  return names;
}

const Operations& PageOperations() {
  static const Operations ops = [] {
    Operations o;
    AddBootOperations(o);
    AddBrowserSignInOperations(o);
    AddUploadOperations(o);
    AddVoiceNoteOperations(o);
    AddNotifyOperations(o);
    AddUpdateOperations(o);
    AddActivityOperations(o);
    AddFixedOperations(o);
    AddDiagnosticsOperations(o);
    AddTableOperations(o);
    return o;
  }();
  return ops;
}

// The index counts from 0 but the message from 1: index 0 is reported as "argument 1".
Result<std::string> TextArg(std::string_view op, const Json& args, size_t index) {
  if (!args.is_array() || index >= args.size()) {
    return Error(Sprintf("%s: argument %zu is missing", std::string(op).c_str(), index + 1));
  }
  const Json& v = args[index];
  if (!v.is_string()) return Error(Sprintf("%s: argument %zu must be a text", std::string(op).c_str(), index + 1));
  return v.get<std::string>();
}

std::string JsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace orvy::shell
