// The diagnostics bundle; see diagnostics.h.
#include "shell/desktop/diagnostics.h"

#include <malloc.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "common/platform_info.h"
#include "internal/qeltanalytics/deliver.h"
#include "media/base/engine_values.h"
#include "shell/desktop/services.h"

namespace orvy::shell {

namespace {

using qeltanalytics::OrderedJson;

// The wall clock is used so the start can be printed as a date; if the clock is set back later,
// now can lie before this value. It is filled by static initialisation, so the static initialisers
// of other source files must not count on it being set.
const std::chrono::system_clock::time_point kProcessStarted = std::chrono::system_clock::now();

constexpr int64_t kMiB = 1024 * 1024;

// The process's live threads, from its status file; at least 1.
int64_t Threads() {
  // The label "Threads:" is 8 characters long, so the number is read from offset 8, and atoll
  // skips the tab after it: "Threads:\t23" gives 23. A file that does not open ends the loop at
  // once and gives 1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::max<int64_t>(1, std::atoll(line.c_str() + 8));
  }
  return 1;
}

// The offset in force at `now`, daylight saving included. tm_gmtoff counts seconds east of UTC, so
// 19800 gives 330 and -12600 gives -210; a failed conversion gives 0, which reads the same as UTC.
int64_t UtcOffsetMinutes(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff / 60;
}

// Starts from an explicit array so that no items give [] and not null.
template <class T>
OrderedJson ListOf(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(media::ToJson(item));
  return out;
}

// One failure replaces both lists with a single "error", and when the inputs fail the outputs are
// not asked for. No engine gives {}.
OrderedJson Devices(Engine* engine) {
  if (engine == nullptr) return OrderedJson::object();
  auto inputs = engine->InputDevices();
  if (!inputs) return {{"error", inputs.error().text()}};
  auto outputs = engine->OutputDevices();
  if (!outputs) return {{"error", outputs.error().text()}};
  return {{"inputs", ListOf(*inputs)}, {"outputs", ListOf(*outputs)}};
}

}  // namespace

std::chrono::system_clock::time_point ProcessStarted() { return kProcessStarted; }

OrderedJson VoiceSettingsOut(const media::VoiceSettings& settings) {
  OrderedJson out = media::ToJson(settings);
  // Works on the JSON copy, so the caller's settings keep their volumes. Three entries leave only
  // "user_volumes_set": 3.
  out.erase("user_volumes");
  out["user_volumes_set"] = settings.user_volumes.size();
  return out;
}

qeltanalytics::Diagnostics GatherDiagnostics(const DiagnosticsSources& s, const std::string& id,
                                             const std::string& username, const std::string& display_name,
                                             std::string_view window, bool named) {
  // Read once, so that the UTC offset and the uptime describe the same moment.
  auto now = s.now();
  auto [consent, answered] = s.consent ? s.consent() : std::pair<qeltanalytics::Consent, bool>{{}, false};

  OrderedJson system = qeltanalytics::SystemInfo();
  system["arch"] = platform_info::Arch();
  // hardware_concurrency may answer 0 when the count is not known.
  system["cores"] = std::max(1u, std::thread::hardware_concurrency());
  system["utc_offset_minutes"] = UtcOffsetMinutes(now);

  // An unset function in the sources is not an error: here and below a default value or an empty
  // one takes its place.
  AppPrefs prefs = s.prefs ? s.prefs() : AppPrefs{};
  OrderedJson settings = {{"auto_update", prefs.AutoUpdate()},
                          {"share_activity", prefs.ShareActivity()},
                          {"autostart", {{"supported", false}, {"on", false}}},
                          {"push_to_talk", "global"}};
  if (s.engine) settings["voice"] = VoiceSettingsOut(s.engine->Settings());
  OrderedJson devices = Devices(s.engine);
  std::string channel = s.engine ? s.engine->Channel() : std::string();

  qeltanalytics::LogTail tail = qeltanalytics::ReadLogTail(s.log_path);

  // Bytes in use are uordblks; arena and hblkhd are what malloc took from the system, on the heap
  // and by mmap. The division by kMiB rounds down, so 1.9 MiB shows as 1.
  struct mallinfo2 heap = mallinfo2();
  // Uptime counts from the floored start: started at 10.9 s and now 12.0 s gives 2. A clock set
  // back would make it negative, hence the clamp to 0.
  auto started = std::chrono::floor<std::chrono::seconds>(s.started);
  OrderedJson app = {
      {"version", "0.9.6"},
      {"environment", s.environment ? s.environment() : std::string()},
      {"server", s.server ? s.server() : std::string()},
      {"compiler", __VERSION__},
      {"started", qeltanalytics::FormatRfc3339(started)},
      {"uptime_s", std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - started).count())},
      {"heap_mb", int64_t(heap.uordblks / kMiB)},
      {"from_system_mb", int64_t((heap.arena + heap.hblkhd) / kMiB)},
      {"threads", Threads()},
      {"update", s.update_state ? s.update_state() : OrderedJson::object()},
      {"updates_by_system", false},
      {"voice_channel", channel},
      {"analytics", {{"answered", answered}, {"usage", consent.usage}, {"diagnostics", consent.diagnostics}}}};

  OrderedJson bundle = {{"app", std::move(app)},
                        {"system", std::move(system)},
                        {"settings", std::move(settings)},
                        {"devices", std::move(devices)},
                        {"window", qeltanalytics::DecodeNumbersKept(window)},
                        {"log", tail.lines}};
  if (!tail.note.empty()) bundle["log_note"] = tail.note;

  // Plain JSON values only, numbers kept as written.
  Result<std::string> text = qeltanalytics::EncodeKept(bundle);
  // If encoding fails, the bundle goes on as it was built.
  if (text) bundle = qeltanalytics::DecodeNumbersKept(*text);

  std::vector<std::string> names = s.computer_names ? s.computer_names() : std::vector<std::string>{};
  names.push_back(username);
  names.push_back(display_name);
  // The words of the display name join the list beside the whole name, so that a part of it
  // standing alone can be matched too.
  for (std::string& word : qeltanalytics::Words(display_name)) names.push_back(std::move(word));

  qeltanalytics::Diagnostics out;
  out.named = named;
  // Runs last, once the window, log and settings are all in the bundle; anything added to it
  // afterwards would keep its names. It runs whether or not the user is named: `named` only adds
  // the account line, which does not pass through here.
  out.data = qeltanalytics::WithoutNames(bundle, names);
  if (named) out.from = qeltanalytics::AccountLine(display_name, username, id);
  return out;
}

Result<std::string> ShareDiagnosticsFront(const DiagnosticsSources& sources, const qeltanalytics::ShareFn& share,
                                          bool key_built_in, std::string_view front, bool named,
                                          const std::string& message) {
  // The refusals come before the gathering, so a refused request reads no devices and no log.
  if (!key_built_in) return Error("diagnostics: unavailable");
  OrderedJson doc = qeltanalytics::ParseNumbersKept(front);
  if (!doc.is_object()) return Error("diagnostics: failed");
  qeltanalytics::FieldReader fields(doc);
  std::string id, username, name;
  // Without "me" the three strings stay empty and the share still goes ahead; only a "me" that
  // does not read well stops it.
  if (const OrderedJson* me = fields.Find("me")) {
    qeltanalytics::FieldReader m(*me);
    m.Text("id", id);
    m.Text("username", username);
    m.Text("name", name);
    if (!m.ok()) return Error("diagnostics: failed");
  }
  std::string window;
  if (const OrderedJson* w = fields.Find("window")) {
    // Turned back into text because GatherDiagnostics takes the window as text and decodes it
    // itself, keeping numbers as written.
    Result<std::string> text = qeltanalytics::EncodeKept(*w);
    if (!text) return Error("diagnostics: failed");
    window = std::move(*text);
  }
  qeltanalytics::Diagnostics bundle = GatherDiagnostics(sources, id, username, name, window, named);
  return qeltanalytics::ShareDiagnostics(share, std::move(bundle), message);
}

}  // namespace orvy::shell
