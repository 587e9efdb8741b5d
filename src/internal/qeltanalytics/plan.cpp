/*
 * Turns the text of a plan into a Plan and answers whether a class may be collected. ParsePlan
 * walks the JSON with a FieldReader and hands the logs to ReadLogs, which passes each property to
 * ReadProperty; a failure in either rejects the whole plan. Parsing leaves the templates empty, so
 * Normalise has to run before they are used.
 */
#include "internal/qeltanalytics/plan.h"

#include "internal/qeltanalytics/json.h"

namespace orvy::qeltanalytics {

namespace {

using Reader = FieldReader;

// A null property is accepted and keeps its defaults: no type, values or bounds.
bool ReadProperty(const OrderedJson& v, PlanProperty& out) {
  if (v.is_null()) return true;
  Reader r(v);
  if (!r.ok()) return false;
  r.Text("type", out.type);
  if (const auto* values = r.Find("values")) {
    if (!values->is_array()) return false;
    for (const auto& item : *values) {
      std::string s;
      if (!Reader::ReadText(item, s)) return false;
      out.values.push_back(std::move(s));
    }
  }
  if (const auto* bounds = r.Find("bounds")) {
    if (!bounds->is_array()) return false;
    for (const auto& item : *bounds) {
      if (item.is_null()) {
        // A null bound counts as 0, so [null, 5] is read as 0, 5.
        out.bounds.push_back(0);
        continue;
      }
      if (!item.is_number()) return false;
      out.bounds.push_back(item.get<double>());
    }
  }
  return r.ok();
}

bool ReadLogs(const OrderedJson& logs, Plan& plan) {
  if (!logs.is_object()) return false;
  for (auto it = logs.begin(); it != logs.end(); ++it) {
    // Made before the null check, so a log key with a null entry stays in the plan with no
    // properties.
    auto& props = plan.logs[it.key()];
    if (it.value().is_null()) continue;
    Reader entry(it.value());
    if (!entry.ok()) return false;
    const auto* p = entry.Find("props");
    if (!p) continue;
    if (!p->is_object()) return false;
    for (auto pi = p->begin(); pi != p->end(); ++pi) {
      if (!ReadProperty(pi.value(), props[pi.key()])) return false;
    }
  }
  return true;
}

}  // namespace

Result<Plan> ParsePlan(std::string_view text) {
  OrderedJson doc = ParseOutside(text);
  Reader r(doc);
  if (doc.is_discarded() || !r.ok()) return Error("the plan is not a JSON object");
  Plan plan;
  r.Int("qelt_analytics_plan", plan.format);
  r.Int("consent_version", plan.consent_version);
  r.Bool("distributed", plan.distributed);
  if (const auto* collect = r.Find("collect")) {
    if (!collect->is_object()) return Error("the plan's collect is not an object");
    for (auto it = collect->begin(); it != collect->end(); ++it) {
      bool on = false;
      if (!Reader::ReadBool(it.value(), on)) return Error("a collect switch is not a bool");
      plan.collect[it.key()] = on;
    }
  }
  if (const auto* routes = r.Find("routes")) {
    if (!routes->is_array()) return Error("the plan's routes are not a list");
    for (const auto& item : *routes) {
      std::string route;
      if (!Reader::ReadText(item, route)) return Error("a route is not a text");
      plan.routes.push_back(std::move(route));
    }
  }
  if (const auto* logs = r.Find("logs"); logs && !ReadLogs(*logs, plan)) {
    return Error("the plan's logs do not fit the plan format");
  }
  // The reader remembers a failed read, so one check here covers the Int and Bool calls above.
  if (!r.ok()) return Error("a plan field has the wrong type");
  return plan;
}

bool Plan::On(std::string_view cls) const {
  auto it = collect.find(std::string(cls));
  // With an empty collect map "usage" is on and "shares" is off.
  if (cls == "shares") return it != collect.end() && it->second;
  return it == collect.end() || it->second;
}

void Plan::Normalise() {
  templates.clear();
  for (const auto& route : routes) {
    std::string t;
    // A failed route keeps its place as an empty text, so templates[i] belongs to routes[i].
    if (!NormRoute(route, t)) t.clear();
    templates.push_back(std::move(t));
  }
}

}  // namespace orvy::qeltanalytics
