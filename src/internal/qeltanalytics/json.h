// JSON as the client reads and writes it. Reading matches object keys to fields without
// regard to case; writing sorts map keys, replaces invalid UTF-8 and never throws, since a
// throw under the client's lock would end the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace orvy::qeltanalytics {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses outside text with the shared nesting bound, keeping the document's key order so
// that of two keys differing only in case the later one wins; discarded when it is not
// one JSON value.
OrderedJson ParseOutside(std::string_view text);

// Reads the fields of one JSON object. A field is found without regard to ASCII case; a
// null counts as absent and leaves the field as it was; any other wrong type sets ok()
// false and leaves it too.
class FieldReader {
 public:
  explicit FieldReader(const OrderedJson& object);

  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }

  // The value of a field, or null when absent or null.
  const OrderedJson* Find(std::string_view name) const;

  void Bool(std::string_view name, bool& out);
  void Int(std::string_view name, int64_t& out);
  void Text(std::string_view name, std::string& out);

  // The same rules for a value that is not a field (a list element, a map value).
  static bool ReadBool(const OrderedJson& v, bool& out);
  static bool ReadInt(const OrderedJson& v, int64_t& out);
  static bool ReadText(const OrderedJson& v, std::string& out);

 private:
  const OrderedJson& object_;
  bool ok_;
};

// The value as compact JSON with sorted keys and invalid UTF-8 replaced by U+FFFD. Fails
// for what JSON cannot hold (a number that is not finite, a discarded value).
Result<std::string> Encode(const Json& value);

// Numbers kept as written: a value read this way holds each number as a binary value of
// subtype kNumberText whose bytes are the number's exact JSON text ("1.50" stays "1.50",
// a 30-digit integer keeps every digit). Only EncodeKept writes them back as numbers.
inline constexpr std::uint8_t kNumberText = 0x4e;
// One JSON value with every number kept as written, under the shared nesting bound;
// discarded when it is not one JSON value. Integers come back in their only JSON form
// except "-0", which reads as "0".
OrderedJson ParseNumbersKept(std::string_view text);
bool IsKeptNumber(const OrderedJson& value);
OrderedJson KeptNumber(std::string_view text);
// Compact JSON in the value's own key order, kept numbers written as their text, invalid
// UTF-8 replaced by U+FFFD; fails for a number that is not finite or a discarded value.
Result<std::string> EncodeKept(const OrderedJson& value);

}  // namespace orvy::qeltanalytics
