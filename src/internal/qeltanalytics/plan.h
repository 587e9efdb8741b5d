// The plan: the app's declaration of what it collects ("qelt-analytics.json"), and what it
// drives: collect switches, route templates, buckets, status classes and release names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvy::qeltanalytics {

struct PlanProperty {
  std::string type;  // "enum", "buckets", "bool", "number", "release", "route"
  std::vector<std::string> values;
  std::vector<double> bounds;
};

struct Plan {
  int64_t format = 0;  // "qelt_analytics_plan"
  int64_t consent_version = 0;
  std::map<std::string, bool> collect;
  bool distributed = false;
  std::vector<std::string> routes;
  // Log key -> property name -> property: only each log entry's "props" is read.
  std::map<std::string, std::map<std::string, PlanProperty>> logs;
  // The routes in template form, in the plan's order; an entry that does not normalise
  // is an empty template, which matches nothing.
  std::vector<std::string> templates;

  // The collect switch of a class: on when true or absent, but "shares" only when present
  // and true.
  bool On(std::string_view cls) const;
  // The first template the path matches, else "(other)".
  std::string Match(std::string_view path) const;
  // Fills `templates` from `routes`.
  void Normalise();
};

// A plan text read without regard to the case of its keys; a wrong type anywhere the client
// reads makes the whole plan invalid. The format is not checked here.
Result<Plan> ParsePlan(std::string_view text);

// A route pattern ("GET host/api/users/{id}") or request path in template form
// ("/api/users/:id"); false when it has none.
bool NormRoute(std::string_view pattern, std::string& out);
// A path segment that names one thing among many: digits, a UUID, 8 hex digits in a row,
// or over 15 characters with both a digit and a letter.
bool IdLike(std::string_view segment);
// 36 characters: hex digits in groups of 8, 4, 4, 4 and 12 joined by "-".
bool IsUUID(std::string_view text);
// One template against one path, both split at "/".
bool MatchSegs(const std::vector<std::string_view>& tmpl, const std::vector<std::string_view>& path);

// How many of the ascending bounds are at most x.
size_t Index(const std::vector<double>& bounds, double x);
struct Bucket {
  std::string label;  // "<2", "3-4", "17+"; empty without bounds
  double lower = 0;
};
Bucket BucketOf(const std::vector<double>& bounds, double x);
// A number in the shortest plain decimal form, never with an exponent: 2, 2.5, 1000000.
std::string PlainNumber(double x);

// "1xx" to "5xx", else empty.
std::string StatusClass(int code);
// 1 to 40 of letters, digits, ".", "+", "_", "-", starting with a letter or digit.
bool ValidRelease(std::string_view name);

}  // namespace orvy::qeltanalytics
