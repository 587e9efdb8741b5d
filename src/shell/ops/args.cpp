/*
 * Turns the page's JSON values into C++ values, or into a short reason for refusing them. Each
 * reader deals with null where its type has an empty form, then checks the JSON type and, for
 * whole numbers, the range before it converts. The readers return only the reason; ReadArg adds
 * the operation and position through ArgError. WantArgs has to pass first, because ReadArg indexes
 * the array without checking its length.
 */
#include "shell/ops/args.h"

#include <cmath>
#include <limits>

#include "common/text.h"

namespace orvy::shell::ops {

Status WantArgs(std::string_view op, const Json& args, size_t count) {
  size_t got = args.is_array() ? args.size() : 0;
  // A value that is no array counts as 0 in the message, so the array test has to stand on its
  // own: with count 0, the numbers alone would let null or an object through.
  if (!args.is_array() || got != count) {
    return Error(Sprintf("%.*s takes %zu argument%s, not %zu", static_cast<int>(op.size()), op.data(), count,
                         count == 1 ? "" : "s", got));
  }
  return Ok();
}

// The index counts from 0 and is shown from 1: index 0, name "channel" and the reason of MustBe("a
// text") end as "argument 1 (channel) must be a text".
Error ArgError(std::string_view op, size_t index, std::string_view name, const Error& reason) {
  return Error(Sprintf("%.*s: argument %zu (%.*s) %s", static_cast<int>(op.size()), op.data(), index + 1,
                       static_cast<int>(name.size()), name.data(), reason.text().c_str()));
}

Error MustBe(std::string_view what) { return Error("must be " + std::string(what)); }

Result<std::string> PageType<std::string>::Read(const Json& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return MustBe("a text");
  return v.get<std::string>();
}

Result<int64_t> PageType<int64_t>::Read(const Json& v) {
  if (v.is_null()) return int64_t{0};
  // This test comes before is_number_integer, which is also true for unsigned values.
  // 9223372036854775808 would otherwise be read as signed and wrap to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return MustBe("a 64-bit integer");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is the first double past the range; every double below it that is whole fits.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      // The cast is defined only because the range was tested first. 1e3 gives 1000 here, while
      // 30.5 fails the trunc comparison.
      return static_cast<int64_t>(d);
    }
    return MustBe("a whole number");
  }
  return MustBe("an integer");
}

Result<uint64_t> PageType<uint64_t>::Read(const Json& v) {
  if (v.is_null()) return uint64_t{0};
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Unsigned values have already returned, so this is a signed one, such as a parsed -1.
  if (v.is_number_integer()) return MustBe("0 or more");
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The upper bound is 2^64 itself, excluded, since the largest uint64_t has no exact double.
    // NaN and infinity fail isfinite before the cast.
    if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    return MustBe("a whole number from 0 up");
  }
  return MustBe("an integer");
}

Result<double> PageType<double>::Read(const Json& v) {
  if (v.is_null()) return 0.0;
  // Integers pass too, so 1 reads as 1.0; beyond 2^53 the conversion may round.
  if (!v.is_number()) return MustBe("a number");
  return v.get<double>();
}

Result<bool> PageType<bool>::Read(const Json& v) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return MustBe("true or false");
  return v.get<bool>();
}

Result<std::vector<std::string>> PageType<std::vector<std::string>>::Read(const Json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return MustBe("a list of texts");
  out.reserve(v.size());
  for (const Json& e : v) {
    // One wrong element, null included, refuses the whole list; no partial list is returned.
    if (!e.is_string()) return MustBe("a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<int64_t>> PageType<std::vector<int64_t>>::Read(const Json& v) {
  std::vector<int64_t> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return MustBe("a list of integers");
  out.reserve(v.size());
  for (const Json& e : v) {
    // null inside a list is a hole, not "nothing".
    Result<int64_t> n = e.is_null() ? Result<int64_t>(MustBe("a list of integers")) : PageType<int64_t>::Read(e);
    // The element's own reason, such as "must be a whole number", is replaced by the list's,
    // because the error names the whole argument.
    if (!n.ok()) return MustBe("a list of integers");
    out.push_back(*n);
  }
  return out;
}

Result<Object> PageType<Object>::Read(const Json& v) {
  if (!v.is_object()) return MustBe("an object");
  return Object{v};
}

}  // namespace orvy::shell::ops
