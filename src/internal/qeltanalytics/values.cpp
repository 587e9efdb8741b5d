// The plan's value rules: bucket labels, status classes and release names.
#include <charconv>
#include <cmath>

#include "internal/qeltanalytics/plan.h"

namespace orvy::qeltanalytics {

// Counts the bounds at or below x, so a value equal to a bound belongs to the bucket above it:
// bounds 10, 20 and x 20 give 2.
size_t Index(const std::vector<double>& bounds, double x) {
  size_t k = 0;
  for (double b : bounds) {
    if (b <= x) ++k;
  }
  return k;
}

std::string PlainNumber(double x) {
  if (x == 0) x = 0;  // no "-0"
  // Room for the longest fixed form: the largest double has 309 digits before the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Bounds must ascend. With 1, 2, 5, 10: 0 gives "<1", 1 gives "1", 7 gives "5-9" and 12 gives
// "10+". The upper end is the next bound less one, which suits whole numbers. The second member is
// the bucket's lower bound.
Bucket BucketOf(const std::vector<double>& bounds, double x) {
  if (bounds.empty()) return {};
  size_t k = Index(bounds, x);
  if (k == 0) return {"<" + PlainNumber(bounds.front()), 0};
  if (k == bounds.size()) return {PlainNumber(bounds.back()) + "+", bounds.back()};
  double lower = bounds[k - 1];
  double upper = bounds[k] - 1;
  std::string label = PlainNumber(lower);
  if (upper != lower) label += "-" + PlainNumber(upper);
  return {label, lower};
}

std::string StatusClass(int code) {
  if (code < 100 || code > 599) return {};
  return std::to_string(code / 100) + "xx";
}

bool ValidRelease(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name) {
    if (!(alnum(c) || c == '.' || c == '+' || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace orvy::qeltanalytics
