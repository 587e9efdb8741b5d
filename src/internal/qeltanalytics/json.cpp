/*
 * Reads and writes the client's JSON along two paths. Outside text is parsed into an ordered
 * document, FieldReader copies its fields into the caller's variables and gathers wrong types in
 * one flag, and Encode turns plain values into text. On the second path KeptBuilder stores a
 * number as tagged bytes and WriteKept copies those bytes back out, so a fraction's digits are
 * never rounded through a double.
 */
#include "internal/qeltanalytics/json.h"

#include <cmath>
#include <vector>

#include "common/json_bound.h"

namespace orvy::qeltanalytics {

namespace {

// Folds ASCII letters alone, so the bytes of a longer UTF-8 character must match exactly and the
// locale plays no part.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Searches containers to any depth before dump runs, because nlohmann would write NaN or infinity
// as null without reporting an error.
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
  // The loop does not stop at the first match: of {"Id":1,"ID":2} a reader asking for "id" gets 2.
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  // The null test comes after the search, so in {"id":1,"ID":null} the field counts as absent and
  // the earlier 1 is not used.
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
  // nlohmann's is_number_integer is true for unsigned values as well, and it parses non-negative
  // integers as unsigned; this branch takes the signed ones, such as -5.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  // 9223372036854775807 still fits and 9223372036854775808 is refused instead of wrapping
  // negative. A float such as 1.0 reaches neither branch and is refused too.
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

// A failure only ever clears ok_, and no later good field sets it again, so a caller can read
// several fields and test ok() once.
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
    // With the default handler dump throws on invalid UTF-8; the replace handler keeps such text
    // encodable.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

}  // namespace orvy::qeltanalytics

namespace orvy::qeltanalytics {

namespace {

// Builds the value from nlohmann's SAX events, which hand a number's own text only for
// numbers read as floating point: an integer's text is its value's, and an integer too
// long for 64 bits arrives as floating point with its text.
class KeptBuilder : public JsonBuilder<OrderedJson> {
 public:
  bool number_integer(number_integer_t v) { return Put(KeptNumber(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) { return Put(KeptNumber(std::to_string(v))); }
  bool number_float(number_float_t, const string_t& text) { return Put(KeptNumber(text)); }
};

bool WriteKept(const OrderedJson& v, std::string& out) {
  switch (v.type()) {
    case OrderedJson::value_t::binary: {
      const auto& bytes = v.get_binary();
      // Binary data without the number tag has no JSON form, so it fails the whole write.
      if (!bytes.has_subtype() || bytes.subtype() != kNumberText) return false;
      out.append(bytes.begin(), bytes.end());
      return true;
    }
    case OrderedJson::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // The key is wrapped in a value so that dump adds its quotes and escapes.
        out += OrderedJson(it.key()).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        out += ':';
        if (!WriteKept(it.value(), out)) return false;
      }
      out += '}';
      return true;
    }
    case OrderedJson::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        if (!WriteKept(v[i], out)) return false;
      }
      out += ']';
      return true;
    }
    // ParseNumbersKept leaves no plain floats in its result, so a float here was put into the tree
    // by other means.
    case OrderedJson::value_t::number_float:
      if (!std::isfinite(v.get<double>())) return false;
      break;
    case OrderedJson::value_t::discarded:
      return false;
    default:
      break;
  }
  out += v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return true;
}

}  // namespace

// The text is not checked here, and WriteKept copies it out raw, so the caller must pass a valid
// JSON number.
OrderedJson KeptNumber(std::string_view text) {
  return OrderedJson::binary(OrderedJson::binary_t::container_type(text.begin(), text.end()), kNumberText);
}

bool IsKeptNumber(const OrderedJson& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kNumberText;
}

OrderedJson ParseNumbersKept(std::string_view text) {
  KeptBuilder b;
  bool ok = false;
  try {
    ok = OrderedJson::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return OrderedJson(OrderedJson::value_t::discarded);
  return std::move(b.root);
}

Result<std::string> EncodeKept(const OrderedJson& value) {
  std::string out;
  try {
    // A failure deep in the value may leave half a document in out, which is dropped and not
    // returned.
    if (!WriteKept(value, out)) return Error("json: unsupported value");
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return out;
}

}  // namespace orvy::qeltanalytics
