// Events, log lines and reports: what the app observes, turned into queued items, and the
// breadcrumbs that a report carries.
#include "internal/qeltanalytics/items.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cmath>

#include "common/text.h"
#include "internal/qeltanalytics/deliver.h"
#include "internal/qeltanalytics/record.h"
#include "internal/qeltanalytics/scrub.h"
#include "internal/qeltanalytics/seal.h"

namespace orvy::qeltanalytics {

namespace {

constexpr size_t kMaxCrumbs = 20;
constexpr size_t kFingerprintFrames = 5;
constexpr size_t kDetailFrames = 50;
constexpr size_t kSmallFrames = 10;
constexpr size_t kRawBefore = 256 * 1024;
constexpr size_t kRawAfter = 64 * 1024;
constexpr size_t kItemTitleLimit = 1024;
constexpr size_t kItemLogLimit = 4096;
constexpr size_t kMaxStack = 100;
constexpr int64_t kMaxCount = 100000;

std::string Cut(std::string_view text, size_t n) { return std::string(CutUTF8(text, n)); }

// Characters, not bytes: a byte that is not UTF-8 counts as one.
size_t CharCount(std::string_view text) {
  size_t n = 0;
  // Counts every byte except the continuation form 10xxxxxx, so the two bytes C3 A9 of one
  // accented letter count once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool ShortText(const Json& v) {
  if (!v.is_string()) return false;
  size_t n = CharCount(v.get_ref<const std::string&>());
  return n >= 1 && n <= 64;
}

// The value as the plan's property type sends it, or null when it does not fit.
Json Fit(const Plan& plan, const PlanProperty& prop, const Json& v) {
  // Each branch tests the JSON type before reading the value, since a typed read of the wrong type
  // throws. Null is the sign for "does not fit", on which LogItem leaves the property out.
  if (prop.type == "bool") return v.is_boolean() ? v : Json();
  if (prop.type == "number") return v.is_number() ? v : Json();
  // The number itself is not sent, only the label of the bucket it falls in.
  if (prop.type == "buckets") return v.is_number() ? Json(BucketOf(prop.bounds, v.get<double>()).label) : Json();
  if (!ShortText(v)) return Json();
  const std::string& text = v.get_ref<const std::string&>();
  if (prop.type == "enum") {
    for (const auto& allowed : prop.values) {
      if (allowed == text) return v;
    }
    return Json();
  }
  if (prop.type == "release") return ValidRelease(text) ? Json(Scrub(text)) : Json();
  if (prop.type == "route") {
    std::string t = plan.Match(text);
    // Match gives "(other)" when no route of the plan applies, and that counts as not fitting.
    return t == "(other)" ? Json() : Json(t);
  }
  // A property type not handled above fits nothing.
  return Json();
}

std::string_view ClassOfReport(std::string_view kind) {
  if (kind == "crash") return "crashes";
  if (kind == "hang") return "hangs";
  return "errors";
}

Json FramesJson(const std::vector<Frame>& frames, size_t n) {
  Json out = Json::array();
  for (size_t i = 0; i < frames.size() && i < n; ++i) out.push_back(FrameJson(frames[i]));
  return out;
}

}  // namespace

std::string_view LevelWord(Level level) {
  static constexpr std::string_view kWords[] = {"debug", "info", "warn", "error", "fatal"};
  // The clamp keeps the index inside the table: -1 reads as "debug" and 9 as "fatal".
  return kWords[std::clamp(level, 0, 4)];
}

void AddCrumb(Record& r, std::string_view kind, std::string_view name, std::string_view lvl) {
  if (!r.consent.diagnostics) return;
  // The oldest is dropped before the new one is added, so the list never grows past 20.
  if (r.crumbs.size() >= kMaxCrumbs) r.crumbs.pop_front();
  r.crumbs.push_back({std::string(kind), std::string(name), std::string(lvl), r.Now()});
}

Json Raws(const Props& props) {
  Json out = Json::object();
  for (const auto& [name, value] : props) {
    Result<std::string> text = Encode(value);
    if (!text || text->empty()) continue;
    // The first character of the encoded value tells its type: a quote is text, a digit or minus a
    // number, t or f a boolean. Null, objects and arrays start otherwise and are left out.
    char c = (*text)[0];
    if (c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f') out[name] = value;
  }
  return out;
}

void EventItem(Record& r, std::string_view name, const Props& props, Time at) {
  // Recorded before the usage checks, because breadcrumbs depend on the diagnostics consent and
  // serve reports even when the event itself is not sent.
  AddCrumb(r, "event", name, "");
  if (!r.consent.usage || !r.plan.On("usage")) return;
  if (r.sample < 1 && !(r.seams.uniform() < r.sample)) return;
  // Each kept event stands for those sampled away: a sample of 0.25 gives a weight of 4, and 0.3
  // gives 3 after rounding. Very small samples are capped at 100000.
  double weight = std::min(std::round(1 / r.sample), double(kMaxCount));
  Json m = {{"k", "event"}, {"n", name}, {"p", Raws(props)}, {"c", int64_t(weight)}};
  Enqueue(r, std::move(m), at, false);
}

void LogItem(Record& r, std::string_view lvl, std::string_view key, const Props& props, int64_t extra_dropped,
             Time at) {
  AddCrumb(r, "log", key, lvl);
  if (!r.consent.diagnostics || !r.plan.On("logs")) return;
  Json kept = Json::object();
  auto planned = r.plan.logs.find(std::string(key));
  Json raws = Raws(props);
  // A key the plan does not list keeps no properties; the line is still queued, with an empty "x".
  if (planned != r.plan.logs.end()) {
    for (const auto& [name, value] : raws.items()) {
      auto prop = planned->second.find(name);
      if (prop == planned->second.end()) continue;
      Json sent = Fit(r.plan, prop->second, value);
      if (!sent.is_null()) kept[name] = std::move(sent);
    }
  }
  Json m = {{"k", "log"}, {"lvl", lvl}, {"key", key}};
  m["x"] = kept.empty() ? std::string() : Seal(r.key, "log", "log", key, kept, kItemLogLimit);
  // Counts what Raws left out as well as what did not fit. With 5 properties, 3 kept and 2 already
  // dropped by the page, the result is 4.
  int64_t dropped = extra_dropped + int64_t(props.size()) - int64_t(kept.size());
  if (dropped > 0) {
    r.Debugf("log %.*s: %lld properties do not fit the plan and were dropped", int(key.size()), key.data(),
             static_cast<long long>(dropped));
    m["pd"] = std::min(dropped, kMaxCount);
  }
  Enqueue(r, std::move(m), at, false);
}

Json FrameJson(const Frame& f) {
  Json out = Json::object();
  if (!f.function.empty()) out["function"] = f.function;
  if (!f.module.empty()) out["module"] = f.module;
  if (!f.file.empty()) out["file"] = f.file;
  if (f.line != 0) out["line"] = f.line;
  if (f.in_app) out["in_app"] = true;
  return out;
}

// Turns a report into a queued item: fingerprint, title and detail are built from the frames and
// breadcrumbs, sealed and enqueued. It reads and changes the record, so the caller holds the lock,
// as QueueTest requires. Null when consent or the plan forbids it. The report is taken by value
// because its frames are scrubbed in place.
EntryPtr AddReport(Record& r, Report rep) {
  if (!rep.test && (!r.consent.diagnostics || !r.plan.On(ClassOfReport(rep.kind)))) return nullptr;
  std::vector<std::string> lines;
  std::string culprit;
  bool first = true;
  for (Frame& f : rep.frames) {
    if (f.in_app && lines.size() < kFingerprintFrames) {
      // Must read the name before it is scrubbed below, since GoSymbol parses it. A frame
      // "orvy::chat::Room::Send" gives the line "orvy::chat|Room::Send". Fingerprint scrubs the
      // lines itself.
      lines.push_back(f.module + "|" + GoSymbol(f.function).second);
      if (first) {
        size_t slash = f.function.rfind('/');
        culprit = slash == std::string::npos ? f.function : f.function.substr(slash + 1);
        first = false;
      }
    }
    f.function = Scrub(f.function);
    f.module = Scrub(f.module);
    f.file = Scrub(f.file);
  }
  // Custom lines replace the frame lines entirely. With neither, only the kind and type tell
  // reports apart.
  std::string fp = Fingerprint(rep.kind, rep.typ, rep.custom.empty() ? lines : rep.custom).second;

  Json crumbs = Json::array();
  // A report that brings its own environment gets no breadcrumbs from this record.
  if (rep.env.empty()) {
    for (const Crumb& c : r.crumbs) {
      int64_t ago = std::chrono::duration_cast<std::chrono::seconds>(rep.at - c.at).count();
      // A breadcrumb newer than the report would have a negative age, so it is raised to 0.
      crumbs.push_back({{"ago", std::max<int64_t>(ago, 0)}, {"k", c.k}, {"n", Scrub(c.n)}, {"lvl", c.lvl}});
    }
  }
  // The first cut bounds how much text Scrub has to work through; the second bounds what is sent,
  // after replacements may have changed the length.
  std::string raw = Cut(Scrub(CutUTF8(rep.raw, kRawBefore)), kRawAfter);
  std::string typ = Scrub(rep.typ);

  // The message goes in as handed over, so it must be scrubbed by whoever fills the report, as
  // Panicked does.
  Json title = {{"type", Cut(typ, 200)}, {"message", Cut(rep.msg, 480)}, {"culprit", Cut(Scrub(culprit), 120)}};
  size_t limit = rep.kind == "error" ? 64 * 1024 : 256 * 1024;
  Json detail = {{"type", typ},        {"message", rep.msg}, {"frames", FramesJson(rep.frames, kDetailFrames)},
                 {"raw", raw},         {"test", rep.test},   {"breadcrumbs", crumbs}};
  std::string x = Seal(r.key, "detail", rep.kind, fp, detail, limit);
  // An empty seal is taken as too big, and each retry gives up more: first the raw text, then the
  // breadcrumbs, then all but 10 frames. If the last also fails, the item is enqueued with an
  // empty "x".
  if (x.empty()) {
    detail.erase("raw");
    x = Seal(r.key, "detail", rep.kind, fp, detail, limit);
  }
  if (x.empty()) {
    detail.erase("breadcrumbs");
    x = Seal(r.key, "detail", rep.kind, fp, detail, limit);
  }
  if (x.empty()) {
    detail["frames"] = FramesJson(rep.frames, kSmallFrames);
    x = Seal(r.key, "detail", rep.kind, fp, detail, limit);
  }
  Json m = {{"k", rep.kind},
            {"mech", rep.mech},
            {"fp", fp},
            {"fpk", rep.custom.empty() ? "sym" : "custom"},
            {"t", Seal(r.key, "title", rep.kind, fp, title, kItemTitleLimit)},
            {"x", x},
            {"lvl", rep.lvl},
            {"handled", rep.handled},
            {"test", rep.test},
            {"rel", rep.rel},
            {"env", rep.env}};
  r.errored = true;
  return Enqueue(r, std::move(m), rep.at, rep.test);
}

std::vector<Frame> Stack(int skip) {
  // The 8 extra slots make room for the skipped frames, so up to 100 can remain for a skip of at
  // most 7.
  void* pcs[kMaxStack + 8];
  int count = backtrace(pcs, int(std::size(pcs)));
  std::vector<Frame> frames;
  // This function's own frame is the first.
  for (int i = skip + 1; i < count && frames.size() < kMaxStack; ++i) {
    // A return address points after the call, which can lie in the next function when the call is
    // the last instruction; one byte back is within the caller.
    uintptr_t pc = reinterpret_cast<uintptr_t>(pcs[i]) - 1;  // inside the call
    Dl_info info{};
    bool found = dladdr(reinterpret_cast<void*>(pc), &info) != 0;
    std::string name = found && info.dli_sname ? Demangled(info.dli_sname) : "??";
    // This is the path of the binary or shared library, not a source file, and no line is known;
    // FrameJson leaves out the 0.
    std::string file = found && info.dli_fname ? info.dli_fname : "";
    frames.push_back(MakeFrame(name, file, 0));
  }
  return frames;
}

std::pair<std::string, std::string> Describe(const std::exception& e) {
  std::string text = e.what();
  std::string type = Demangled(typeid(e).name());
  const std::exception* at = &e;
  std::vector<std::exception_ptr> held;  // keeps each level alive while it is read
  // A plain wrapper adds text only: the wrapped error names the type. Each level is
  // rethrown to reach the next, which only works from the outermost value down.
  for (int depth = 0; depth < 16; ++depth) {
    auto* nested = dynamic_cast<const std::nested_exception*>(at);
    // A nested exception can hold no pointer, and rethrowing a null one is not allowed.
    if (nested == nullptr || !nested->nested_ptr()) break;
    held.push_back(nested->nested_ptr());
    try {
      std::rethrow_exception(held.back());
    } catch (const std::exception& next) {
      type = Demangled(typeid(next).name());
      // The reference outlives the catch block because held owns the exception.
      at = &next;
      continue;
    } catch (...) {
      // Something not derived from std::exception cannot be looked into, so the walk ends here
      // with the outermost text kept.
      type = "unknown";
    }
    break;
  }
  return {type, text};
}

Report Panicked(const Record& r, const std::exception_ptr& failure, std::string_view mech) {
  std::string text = "unknown failure";
  try {
    // Rethrowing is the way to learn what the pointer holds, so it must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = Describe(e).second;
  } catch (const orvy::Error& e) {
    text = e.text();
  } catch (...) {
  }
  Report rep;
  rep.kind = "error";
  rep.lvl = "error";
  rep.mech = std::string(mech);
  // The text is part of the type, which Fingerprint hashes, so different failures from the same
  // place can be told apart.
  rep.typ = Normalize("panic: " + text);
  rep.msg = Cut(Scrub(text), 2048);
  // Leaves out this function and its direct caller. The report is only built here; queueing it is
  // up to the caller.
  rep.frames = Stack(2);
  rep.at = r.Now();
  return rep;
}

}  // namespace orvy::qeltanalytics
