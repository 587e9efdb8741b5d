// The page's positional arguments: their count, and each value read as the C++ type an
// operation takes. JSON null is the page's "nothing" (a JavaScript undefined becomes null on
// the way) and reads as the empty value: "", 0, false, an empty list. Any other value of the
// wrong type is an error that names the operation and the argument; nothing is guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace orvy::shell::ops {

using Json = nlohmann::ordered_json;

// "Messages takes 3 arguments, not 2" unless args is an array of exactly `count` values.
Status WantArgs(std::string_view op, const Json& args, size_t count);

// "<op>: argument <index+1> (<name>) <reason>", the reason being "must be a text" or the
// like.
Error ArgError(std::string_view op, size_t index, std::string_view name, const Error& reason);

// Readers, one per type the page sends. Each fails with the reason only.
template <class T>
struct PageType;

template <>
struct PageType<std::string> {
  static constexpr std::string_view kName = "text";
  static Result<std::string> Read(const Json& v);
};

// A whole number in the signed 64-bit range; a JSON number written with a fraction or an
// exponent is taken when its value is whole ("30.0"), never rounded.
template <>
struct PageType<int64_t> {
  static constexpr std::string_view kName = "integer";
  static Result<int64_t> Read(const Json& v);
};

// A whole number from 0 to 2^64 - 1 (identifiers the service sends as numbers).
template <>
struct PageType<uint64_t> {
  static constexpr std::string_view kName = "unsigned integer";
  static Result<uint64_t> Read(const Json& v);
};

// Any finite number (volumes, gains).
template <>
struct PageType<double> {
  static constexpr std::string_view kName = "number";
  static Result<double> Read(const Json& v);
};

template <>
struct PageType<bool> {
  static constexpr std::string_view kName = "boolean";
  static Result<bool> Read(const Json& v);
};

template <>
struct PageType<std::vector<std::string>> {
  static constexpr std::string_view kName = "list of texts";
  static Result<std::vector<std::string>> Read(const Json& v);
};

template <>
struct PageType<std::vector<int64_t>> {
  static constexpr std::string_view kName = "list of integers";
  static Result<std::vector<int64_t>> Read(const Json& v);
};

// Any JSON value, passed on as it came.
template <>
struct PageType<Json> {
  static constexpr std::string_view kName = "raw JSON";
  static Result<Json> Read(const Json& v) { return v; }
};

// A JSON object passed on with its keys and values unchanged; null is not one.
struct Object {
  Json value;
};
template <>
struct PageType<Object> {
  static constexpr std::string_view kName = "object";
  static Result<Object> Read(const Json& v);
};

// Reads argument `index` of `args` (already counted) as T, or fails naming it.
template <class T>
Result<T> ReadArg(std::string_view op, const Json& args, size_t index, std::string_view name) {
  Result<T> r = PageType<T>::Read(args[index]);
  if (!r.ok()) return ArgError(op, index, name, r.error());
  return r;
}

// The reason of a value of the wrong type: "must be a <what>".
Error MustBe(std::string_view what);

}  // namespace orvy::shell::ops
