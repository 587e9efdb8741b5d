// Test items, and the items of the page's own copy of the client: the page cannot reach
// the service itself, so the shell hands its items here to be checked against the
// protocol, re-sealed with the native key and queued like native ones.
#include <cmath>

#include "common/text.h"
#include "internal/qeltanalytics/deliver.h"
#include "internal/qeltanalytics/scrub.h"
#include "internal/qeltanalytics/seal.h"

namespace orvy::qeltanalytics {

namespace {

constexpr int kDevEnv = 3;
constexpr size_t kLogLimit = 4096;
constexpr size_t kTitleLimit = 1024;
constexpr size_t kPageTitle = 480;
constexpr size_t kPageDetail = 2048;
// The next three caps equal the ones AddReport and AddCrumb use in items.cpp (20 breadcrumbs, 50
// frames, 5 fingerprint lines), so a page report is bounded like a native one. Change them
// together.
constexpr size_t kKeptCrumbs = 20;
constexpr size_t kKeptFrames = 50;
constexpr size_t kFingerprintLines = 5;
constexpr size_t kKindInLine = 16;
// Far beyond any item's age; keeps the time arithmetic in range.
constexpr double kMaxAgo = 1e9;
// Client::Test above its caller; ForwardItems and Client::Forward above theirs.
constexpr int kTestFrames = 1;
constexpr int kForwardFrames = 2;

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// A lowercase letter, then `min` to `max` characters that are lowercase letters, digits,
// "_", or "." when `dots`.
bool NamePattern(std::string_view s, size_t min, size_t max, bool dots) {
  // The first letter is not counted in min and max: (1, 39) takes 2 to 40 characters in all, so
  // "a" fails and "ab" passes. The empty test must come first, since s[0] and the unsigned
  // s.size() - 1 are only meaningful after it.
  if (s.empty() || !Lower(s[0]) || s.size() - 1 < min || s.size() - 1 > max) return false;
  for (char c : s.substr(1)) {
    if (!(Lower(c) || Digit(c) || c == '_' || (dots && c == '.'))) return false;
  }
  return true;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// A page key's value passes its rule.
bool ValueFits(std::string_view key, const OrderedJson& v) {
  // Returns a copy; the temporary lives until the end of the full expression, which is long enough
  // for OneOf to read it through a view.
  auto text = [&v] { return v.is_string() ? v.get_ref<const std::string&>() : std::string(); };
  if (key == "lvl") return v.is_string() && OneOf(text(), {"error", "warning"});
  if (key == "handled") return v.is_boolean();
  if (key == "fpk") return v.is_string() && OneOf(text(), {"sym", "raw", "custom"});
  if (key == "d") return v.is_string() && OneOf(text(), {"<1s", "1-2s", "2-5s", "5-10s", "10s+"});
  if (key == "mech") {
    return v.is_string() && OneOf(text(), {"onerror", "unhandledrejection", "react", "handled", "recover", "middleware",
                                           "fatal", "metrickit", "nsexception", "uncaught"});
  }
  if (key == "c") {
    if (!v.is_number()) return false;
    double c = v.get<double>();
    // Only whole numbers from 1 to 100000 pass: 2.0 does, 2.5 and 0 do not.
    return c == std::trunc(c) && c >= 1 && c <= 100000;
  }
  return false;
}

// An empty list means the kind is not a report, which is how ReportShape turns away events, log
// lines and unknown kinds.
std::vector<std::string_view> RequiredKeys(std::string_view kind) {
  if (kind == "error") return {"lvl", "handled", "mech", "fpk", "c"};
  if (kind == "crash") return {"mech", "fpk"};
  if (kind == "hang") return {"mech", "fpk", "d"};
  return {};
}

// The item's value under a key when it has the wanted type, else null.
const OrderedJson* Typed(const OrderedJson& item, std::string_view key, bool (OrderedJson::*is)() const noexcept) {
  // The pointer returned leads into the item itself, so it is valid only while that item lives
  // unchanged.
  auto it = item.find(std::string(key));
  return it != item.end() && ((*it).*is)() ? &*it : nullptr;
}

std::string Text(const OrderedJson& item, std::string_view key) {
  const OrderedJson* v = Typed(item, key, &OrderedJson::is_string);
  return v ? v->get<std::string>() : std::string();
}

// A missing or non-numeric field reads as 0, so an item without "ago" counts as happening now.
double Number(const OrderedJson& item, std::string_view key) {
  const OrderedJson* v = Typed(item, key, &OrderedJson::is_number);
  return v ? v->get<double>() : 0;
}

Props PropsOf(const OrderedJson& item) {
  Props props;
  if (const OrderedJson* p = Typed(item, "p", &OrderedJson::is_object)) {
    for (auto it = p->begin(); it != p->end(); ++it) props[it.key()] = Json(it.value());
  }
  return props;
}

// The report's fields: shape, then the kind's required keys; the out item or none.
std::optional<Json> ReportShape(const OrderedJson& item, std::string_view kind) {
  // May be null; the test below checks it before it is dereferenced, so keep that order.
  const OrderedJson* fpi = Typed(item, "fpi", &OrderedJson::is_object);
  if (!Typed(item, "title", &OrderedJson::is_object) || !Typed(item, "detail", &OrderedJson::is_object) || !fpi ||
      !Typed(*fpi, "type", &OrderedJson::is_string)) {
    return std::nullopt;
  }
  const OrderedJson* frames = Typed(*fpi, "frames", &OrderedJson::is_array);
  if (!frames) return std::nullopt;
  for (const OrderedJson& f : *frames) {
    if (!f.is_string()) return std::nullopt;
  }
  std::vector<std::string_view> required = RequiredKeys(kind);
  if (required.empty()) return std::nullopt;
  // The result is built from the named keys alone, so a field the page adds beyond them is not
  // carried over. ForwardItems later adds "fp", "t" and "x".
  Json out = {{"k", kind}};
  for (std::string_view key : required) {
    auto it = item.find(std::string(key));
    if (it == item.end()) {
      // The count is the one key that may be absent; when present it must still pass ValueFits, so
      // a "c" of 0 refuses the whole report.
      if (key == "c") continue;
      return std::nullopt;
    }
    if (!ValueFits(key, *it)) return std::nullopt;
    out[std::string(key)] = Json(*it);
  }
  return out;
}

// The kind's consent and class are on; kinds the queue does not know go on to be dropped
// with the debug line.
bool Allowed(const Record& r, std::string_view kind) {
  std::optional<KindRule> rule = RuleOf(kind);
  if (!rule) return true;
  return (rule->usage ? r.consent.usage : r.consent.diagnostics) && r.plan.On(rule->cls);
}

}  // namespace

// A page value cleaned: texts scrubbed in full and cut to `limit`, only the last 20
// breadcrumbs and the first 50 frames, and no "test" key at any depth.
OrderedJson Clean(const OrderedJson& value, size_t limit, std::string_view key) {
  // The key is the name this value stood under in its parent. Array elements get an empty name, so
  // the breadcrumb and frame caps apply only to an array held directly under those keys.
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = Clean(it.value(), limit, it.key());
    out.erase("test");
    return out;
  }
  if (value.is_array()) {
    size_t from = 0, to = value.size();
    // With 25 breadcrumbs, from becomes 5 and the newest 20 stay if they are in time order; with
    // 60 frames, the entries 0 to 49 stay.
    if (key == "breadcrumbs" && to > kKeptCrumbs) from = to - kKeptCrumbs;
    if (key == "frames") to = std::min(to, kKeptFrames);
    OrderedJson out = OrderedJson::array();
    for (size_t i = from; i < to; ++i) out.push_back(Clean(value[i], limit, ""));
    return out;
  }
  // Scrubbing comes before the cut, so Scrub sees the text whole and the limit holds for what is
  // really sent.
  if (value.is_string()) return std::string(CutUTF8(Scrub(value.get_ref<const std::string&>()), limit));
  return value;
}

// The test items; `mu` held.
void QueueTest(Record& r, const std::vector<Frame>& stack) {
  if (r.key.env != kDevEnv || !r.cfg.debug || !r.off.empty()) {
    r.Debugf("Test is refused: it needs a development key and Debug");
    return;
  }
  Time now = r.Now();
  Json facts = {{"consent_mode", r.mode}, {"usage", r.consent.usage}, {"diagnostics", r.consent.diagnostics}};
  Json log = {{"k", "log"}, {"lvl", "info"}, {"key", "qelt.test"}};
  log["x"] = Seal(r.key, "log", "log", "qelt.test", facts, kLogLimit);
  // The last argument marks a test item; EventItem and LogItem pass false there.
  Enqueue(r, std::move(log), now, true);
  Report rep;
  rep.kind = "error";
  rep.lvl = "error";
  rep.mech = "handled";
  rep.handled = true;
  rep.typ = "QeltAnalyticsTest";
  rep.msg = "A test error from Test()";
  rep.frames = stack;
  // Lets AddReport go past its consent and plan checks.
  rep.test = true;
  rep.at = now;
  AddReport(r, std::move(rep));
}

void Client::Test() {
  Record& r = *record_;
  // Taken before the lock, so symbol lookup does not hold up other users of the record. The skip
  // count assumes Stack is called directly from this method.
  std::vector<Frame> stack = Stack(kTestFrames);
  std::lock_guard lock(r.mu);
  QueueTest(r, stack);
}

Status Client::Forward(std::string_view items) { return ForwardItems(*record_, items); }

Status ForwardItems(Record& r, std::string_view text) {
  OrderedJson items = ParseOutside(text);
  bool objects = items.is_array();
  // One element that is not an object refuses the whole batch before anything is queued. An empty
  // array passes and gives Ok.
  for (const OrderedJson& item : items) objects = objects && item.is_object();
  if (!objects) return Error("qeltanalytics: the page's items are not a JSON array of objects");
  std::vector<Frame> stack = Stack(kForwardFrames);

  for (const OrderedJson& item : items) {
    std::string kind = Text(item, "k");
    // 90.7 becomes 90 and -5 becomes 0; the clamp also keeps the cast to int64_t below in range.
    double ago = std::clamp(std::trunc(Number(item, "ago")), 0.0, kMaxAgo);
    Time at = r.Now() - std::chrono::seconds(int64_t(ago));
    const OrderedJson* test = Typed(item, "test", &OrderedJson::is_boolean);
    std::string key = Text(item, "key");
    std::string lvl = Text(item, "lvl");
    bool allowed;
    {
      // The lock is held for this check only and taken again by each branch below, so names are
      // checked and reports sealed without it. QueueTest needs it held.
      std::lock_guard lock(r.mu);
      allowed = Allowed(r, kind);
      // Comes before the consent result is used, because QueueTest has its own conditions. The
      // item only triggers the native test pair; none of its content is queued.
      if ((test && test->get<bool>()) || (kind == "log" && key == "qelt.test")) {
        QueueTest(r, stack);
        continue;
      }
    }
    if (!allowed) continue;

    std::string name = Text(item, "n");
    // An event with a bad name or the "qelt_" prefix falls through to ReportShape, which has no
    // required keys for "event", and so ends at the debug line.
    if (kind == "event" && NamePattern(name, 1, 39, false) && name.rfind("qelt_", 0) != 0) {
      std::lock_guard lock(r.mu);
      EventItem(r, name, PropsOf(item), at);
      continue;
    }
    // A log key has 1 to 48 characters, dots allowed.
    if (kind == "log" && OneOf(lvl, {"debug", "info", "warn", "error", "fatal"}) && NamePattern(key, 0, 47, true)) {
      // The number of properties the page already dropped; LogItem adds its own to it.
      double pd = std::clamp(std::trunc(Number(item, "pd")), 0.0, 1e9);
      std::lock_guard lock(r.mu);
      LogItem(r, lvl, key, PropsOf(item), int64_t(pd), at);
      continue;
    }
    if (std::optional<Json> m = ReportShape(item, kind)) {
      // ReportShape has proved that "fpi", "title" and "detail" exist, which the const operator[]
      // relies on: it must not be used with an absent key.
      const OrderedJson& fpi = item["fpi"];
      std::vector<std::string> lines;
      for (const OrderedJson& f : fpi["frames"]) {
        if (lines.size() == kFingerprintLines) break;
        lines.push_back(f.get<std::string>());
      }
      // Computed first because both seals below take the fingerprint as an input.
      std::string fp = Fingerprint(kind, fpi["type"].get<std::string>(), lines).second;
      Json title(Clean(item["title"], kPageTitle, ""));
      Json detail(Clean(item["detail"], kPageDetail, ""));
      (*m)["fp"] = fp;
      (*m)["t"] = Seal(r.key, "title", kind, fp, title, kTitleLimit);
      (*m)["x"] = Seal(r.key, "detail", kind, fp, detail, kind == "error" ? 64 * 1024 : 256 * 1024);
      std::lock_guard lock(r.mu);
      // Enqueue changes the shared queue, so the lock is taken again here, after the sealing.
      if (Enqueue(r, std::move(*m), at, false)) r.errored = true;
      continue;
    }
    // The kind is outside text: cut to 16 bytes, then dumped as a quoted JSON string, so control
    // characters are escaped and invalid UTF-8 is replaced instead of throwing.
    r.Debugf("a forwarded %s item was dropped: only events, log lines and reports whose fields fit the protocol are taken",
             Json(std::string(CutUTF8(kind, kKindInLine))).dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  }
  // Dropped items do not make the call fail; only a malformed batch does.
  return Ok();
}

}  // namespace orvy::qeltanalytics
