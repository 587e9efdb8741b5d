#include "internal/qeltanalytics/json.h"

#include <cmath>

#include "common/json_bound.h"

namespace orvy::qeltanalytics {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Encodable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::discarded:
      return false;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : v) {
        if (!Encodable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

OrderedJson ParseOutside(std::string_view text) { return ParseJsonBounded<OrderedJson>(text); }

FieldReader::FieldReader(const OrderedJson& object) : object_(object), ok_(object.is_object()) {}

const OrderedJson* FieldReader::Find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  const OrderedJson* found = nullptr;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

bool FieldReader::ReadBool(const OrderedJson& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool FieldReader::ReadInt(const OrderedJson& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = int64_t(v.get<uint64_t>());
    return true;
  }
  return false;
}

bool FieldReader::ReadText(const OrderedJson& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

void FieldReader::Bool(std::string_view name, bool& out) {
  if (const auto* v = Find(name); v && !ReadBool(*v, out)) ok_ = false;
}
void FieldReader::Int(std::string_view name, int64_t& out) {
  if (const auto* v = Find(name); v && !ReadInt(*v, out)) ok_ = false;
}
void FieldReader::Text(std::string_view name, std::string& out) {
  if (const auto* v = Find(name); v && !ReadText(*v, out)) ok_ = false;
}

Result<std::string> Encode(const Json& value) {
  if (!Encodable(value)) return Error("json: unsupported value");
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

}  // namespace orvy::qeltanalytics
