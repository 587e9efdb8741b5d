// Delivery of one batch: the envelope and its POST, and what the service's answer does to
// the batch, the queue and the client.
#include <openssl/rand.h>

#include <strings.h>

#include <cmath>
#include <cstdio>

#include "common/base64.h"
#include "common/text.h"
#include "internal/qeltanalytics/deliver.h"

namespace orvy::qeltanalytics {

namespace {

using namespace std::chrono_literals;

// Turns a batch into one JSON POST and applies its result to the shared Record. Post builds the
// body with Envelope, sends it through the record's transport and reduces the answer to a
// PostResult, without taking the lock. Answer then locks the record and decides from the error and
// status whether the batch is finished, split or put back in r.retry with a time to wait for, and
// whether the client pauses or stops. RollRequests works at the other end, queueing counted
// requests as events while its caller holds the lock.
constexpr auto kEarlyKey = 30s;
constexpr auto kKeyRetry = 15s;
// Compared with the failures already counted, so a batch that starts at 0 is sent up to six times:
// the first try and five more.
constexpr int kMaxTries = 5;
// "error"."code" when the answer has none: matches no code.
constexpr std::string_view kNoCode = "-";

// Follows the names down through nested objects; a missing name or a step that is not an object
// gives null, so a null document is fine too. The result points into doc and is good as long as
// doc lives unchanged.
const OrderedJson* At(const OrderedJson& doc, std::initializer_list<std::string_view> path) {
  const OrderedJson* at = &doc;
  for (std::string_view name : path) {
    if (!at->is_object()) return nullptr;
    at = FieldReader(*at).Find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<Time> TimeAt(const OrderedJson& doc, std::initializer_list<std::string_view> path) {
  const OrderedJson* v = At(doc, path);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return ParseRfc3339(v->get_ref<const std::string&>());
}

bool Digits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text must already have passed Digits: nothing is checked here, and the callers' fields of
// two or four digits cannot overflow an int.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string TextOr(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Clears the byte count together with the queue so that the two stay in step. Answer calls it with
// r.mu held.
void Discard(Record& r) {
  r.q.clear();
  r.q_bytes = 0;
  r.retry.clear();
}

}  // namespace

std::string NewID() {
  unsigned char bytes[16] = {};
  RAND_bytes(bytes, sizeof bytes);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::chrono::seconds Backoff(int n) {
  if (n > 5) return 300s;
  // The max keeps the shift from going negative for n below 1. n = 3 gives 5 s * 4 = 20 s and n =
  // 5 gives 80 s.
  return 5s * (1 << (std::max(n, 1) - 1));
}

// Checks the fixed positions first, so that Num sees digits and the later indexing stays in range;
// 20 is the shortest form, 19 characters of date and time plus "Z". Lowercase "t" or "z" is
// refused.
std::optional<Time> ParseRfc3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+07:00)
  if (s.size() < 20 || !Digits(s.substr(0, 4), 4) || s[4] != '-' || !Digits(s.substr(5, 2), 2) || s[7] != '-' ||
      !Digits(s.substr(8, 2), 2) || s[10] != 'T' || !Digits(s.substr(11, 2), 2) || s[13] != ':' ||
      !Digits(s.substr(14, 2), 2) || s[16] != ':' || !Digits(s.substr(17, 2), 2)) {
    return std::nullopt;
  }
  std::chrono::year_month_day day{std::chrono::year(Num(s.substr(0, 4))), std::chrono::month(unsigned(Num(s.substr(5, 2)))),
                                  std::chrono::day(unsigned(Num(s.substr(8, 2))))};
  int hh = Num(s.substr(11, 2)), mm = Num(s.substr(14, 2)), ss = Num(s.substr(17, 2));
  // day.ok() refuses dates such as 30 February, and the limit on ss also refuses a leap second
  // written as 60.
  if (!day.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The weight of the first digit in nanoseconds: ".25" adds 2 * 100,000,000 and 5 * 10,000,000,
    // which is 250,000,000. After nine digits the weight is 0, so further digits are read but add
    // nothing.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += std::chrono::nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  std::string_view zone = s.substr(i);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone.substr(1, 2), 2) || zone[3] != ':' ||
        !Digits(zone.substr(4, 2), 2) || Num(zone.substr(1, 2)) > 23 || Num(zone.substr(4, 2)) > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(Num(zone.substr(1, 2))) + std::chrono::minutes(Num(zone.substr(4, 2)));
    if (zone[0] == '-') offset = -offset;
  }
  // The offset is taken away to reach UTC: 12:00 at +02:00 becomes 10:00.
  auto t = std::chrono::sys_days(day) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
           std::chrono::seconds(ss) + frac - offset;
  return std::chrono::time_point_cast<Time::duration>(t);
}

std::string FormatRfc3339(Time t) {
  // floor rounds toward the past, so a time before 1970 with a fraction also lands on the second
  // it lies in; the fraction is not written.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(secs - day);
  return Sprintf("%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                 int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
}

// An unknown code gives an empty text. The name takes the place of whichever of the three marks
// below the chosen text contains.
std::string HelpText(std::string_view code, std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kHelp[] = {
      {"quota_usage", "This app has used this month's allowance for that kind in this environment; sending resumes on the 1st."},
      {"quota_logs", "This app has used this month's allowance for that kind in this environment; sending resumes on the 1st."},
      {"quota_reports", "This app has used this month's allowance for that kind in this environment; sending resumes on the 1st."},
      {"unplanned_log_key", "<key> is not under logs in the plan."},
      {"no_plan", "The app has no plan yet: push it to the service with the service's plan tool."},
      {"not_collected", "The plan's collect switches turn this kind off."},
      {"unplanned_event", "<name> is not in \"qelt-analytics.json\": add it to the plan and push the plan with the service's plan tool, or correct the name."},
      {"bad_env", "The item named a higher environment than its key."},
      {"unplanned_prop", "<event>.<prop> is not in the plan, so the event was kept without it: add it or stop sending it."},
      {"too_big", "Send fewer breadcrumbs or a smaller raw report."},
      {"unplanned_value", "A value of <event>.<prop> is not one the plan allows, or looks like personal data; the event was kept without it."},
      {"unplanned_route", "A path matched no template in the plan's routes and counted as (other): add its template."},
      {"bad_release", "The release is not a valid name: use the 1.4.2+87.3f2a9c1 form."},
      {"bad_name", "This name is not valid (lowercase letters, digits and underscores, starting with a letter): rename it in the code and the plan."},
      {"bad_item", "The client's library file was edited or is out of date: delete it and attach it again, or update it, with the service's tools."},
      {"stale", "It waited longer than allowed: 7 days, 30 for sessions and reports."},
      {"bad_seal", "The details were sealed to another key than this app key's: check the app key in this build's configuration."},
      {"issue_cap", "Over 100 new issues today; the rest went to today's overflow issue."},
      {"share_cap", "More shares than this app takes in a day, or than one network may send it in a day; this one was not kept."},
      {"flag_cap", "More first-of-day flags from one network than a day allows; counted without the flag."},
      {"write_failed", "The service could not store these items. Nothing needs to change in the app."},
  };
  std::string text;
  for (const auto& [c, help] : kHelp) {
    if (c == code) text = help;
  }
  for (std::string_view mark : {"<name>", "<event>", "<key>"}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), name);
  }
  return text;
}

// Items keep the order of batch.items, because Answer uses the position the service reports to
// find the dropped item again.
std::string Envelope(const Record& r, Batch& batch, Time now) {
  Json items = Json::array();
  for (const EntryPtr& e : batch.items) {
    int64_t ago = std::chrono::duration_cast<std::chrono::seconds>(now - e->at).count();
    // Written into the entry itself at each send, so a retried item reports its age as of that
    // try. A clock set back would give a negative age, which becomes 0.
    e->m["ago"] = std::max<int64_t>(ago, 0);
    items.push_back(e->m);
  }
  Json env = {{"v", 1},
              {"id", batch.id},
              {"sdk", std::string(kRuntime) + "/" + std::string(kSdkVersion)},
              {"app", {{"release", r.cfg.release}}},
              {"dev", r.dev},
              {"items", std::move(items)}};
  Result<std::string> text = Encode(env);
  return text ? std::move(*text) : std::string("{}");
}

// A transport failure comes back in res.err with status still 0, so Answer tests err before it
// trusts a status.
PostResult Post(const Record& r, Batch& batch, const CancelPtr& ctx, std::chrono::steady_clock::time_point deadline,
                std::chrono::milliseconds timeout) {
  PostResult res;
  if (!r.seams.http) {
    res.err = Error("no transport", ErrorKind::network);
    return res;
  }
  HttpPost post;
  post.url = r.url;
  post.headers = {{"Content-Type", "application/json"}};
  post.body = Envelope(r, batch, r.Now());
  post.cancel = ctx;
  post.deadline = deadline;
  post.timeout = timeout;
  Result<HttpAnswer> answer = r.seams.http->Post(post);
  if (!answer) {
    res.err = answer.error();
    return res;
  }
  res.status = answer->status;
  for (const auto& [name, value] : answer->headers) {
    if (name.size() != 11 || strncasecmp(name.c_str(), "Retry-After", 11) != 0) continue;
    // Nine digits at the most keep stoi within an int. Another form, such as an HTTP date, gives
    // 0, and Answer then picks its own delay.
    bool digits = !value.empty() && value.size() <= 9;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    res.retry_after = digits ? std::chrono::seconds(std::stoi(value)) : 0s;
    break;
  }
  std::string_view body(answer->body);
  // Applies the size limit again, whatever transport supplied the body. A result that is not an
  // object leaves res.answer null, and the lookups in Answer then find nothing.
  OrderedJson doc = ParseOutside(body.substr(0, std::min(body.size(), post.max_answer)));
  if (doc.is_object()) res.answer = std::move(doc);
  return res;
}

// The order of the cases matters: the early 401 is tested before the 401 that stops the client,
// and the 403 without an end time before the 403 that waits for one. Each case that returns either
// puts the batch, or its halves, back in r.retry or lets it go.
void Answer(Record& r, Batch batch, const PostResult& res) {
  std::lock_guard lock(r.mu);
  Time now = r.Now();
  const OrderedJson& doc = res.answer;
  std::string code(kNoCode);
  if (const OrderedJson* c = At(doc, {"error", "code"})) code = c->is_string() ? c->get<std::string>() : c->dump();
  std::optional<Time> until = TimeAt(doc, {"error", "details", "until"});
  int status = res.status;

  // A key may be refused for a while at the start. If the first 401 comes 10 s after r.started,
  // key_at becomes 25 s; batches refused before then wait for that same moment, and a 401 from
  // then on stops the client.
  bool early = r.key_at != Time{} ? now < r.key_at : now - r.started < kEarlyKey;
  if (!res.err && status == 401 && early) {
    if (r.key_at == Time{}) r.key_at = now + kKeyRetry;
    batch.next = r.key_at;
    r.retry.push_back(std::move(batch));
    return;
  }
  // A 403 without a readable "until" ends here, which is what makes the dereference of until in
  // the next case valid.
  if (!res.err && (status == 401 || status == 404 || (status == 403 && (code == "ORIGIN_NOT_ALLOWED" || !until)))) {
    r.stopped = true;
    Discard(r);
    r.Debugf("stopped until the next launch: ingest answered %d %s", status, code.c_str());
    return;
  }
  if (!res.err && status == 403) {
    r.wait = *until;
    Discard(r);
    r.Debugf("stopped until %s: ingest answered 403 %s", FormatRfc3339(*until).c_str(), code.c_str());
    return;
  }
  // Too large for the service: five items become batches of two and three, under new ids because
  // their contents differ from the first batch. A single item, or a batch already marked split,
  // falls through and is dropped below.
  if (!res.err && status == 413 && batch.items.size() >= 2 && !batch.split) {
    size_t half = batch.items.size() / 2;
    Batch first{NewID(), {batch.items.begin(), batch.items.begin() + long(half)}, 0, {}, true, false};
    Batch rest{NewID(), {batch.items.begin() + long(half), batch.items.end()}, 0, {}, true, false};
    r.retry.push_back(std::move(first));
    r.retry.push_back(std::move(rest));
    return;
  }
  if (res.err || status == 429 || status >= 500) {
    if (batch.tries >= kMaxTries) {
      r.Debugf("a batch was dropped after %d tries: %s", batch.tries + 1, res.err ? res.err->text().c_str() : "<nil>");
      return;
    }
    batch.tries++;
    std::chrono::nanoseconds delay = res.retry_after;
    if (res.retry_after <= 0s) {
      // Spreads the retries so that clients which failed together do not return together. With
      // uniform() between 0 and 1 the factor runs from 0.8 to 1.2, so the third try's 20 s becomes
      // 16 to 24 s. A positive Retry-After is used as given.
      double factor = 0.8 + 0.4 * r.seams.uniform();
      delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(double(Backoff(batch.tries).count()) * factor));
    }
    batch.next = now + std::chrono::duration_cast<Time::duration>(delay);
    r.retry.push_back(std::move(batch));
    return;
  }
  // The batches to be retried have returned by now, so their files are still there for the next
  // try; here the answer is final, whether accepted or refused.
  for (const EntryPtr& e : batch.items) {
    if (!e->file.empty()) std::remove(e->file.c_str());
  }
  if (status != 202) {
    r.Debugf("a batch was dropped: ingest answered %d %s", status, code.c_str());
    return;
  }
  if (const OrderedJson* dropped = At(doc, {"dropped"}); dropped && dropped->is_array()) {
    for (const OrderedJson& d : *dropped) {
      const OrderedJson* i = d.is_object() ? FieldReader(d).Find("i") : nullptr;
      if (i == nullptr || !i->is_number()) continue;
      double index = std::trunc(i->get<double>());
      // Written as a negated range test so that NaN is refused as well; the cast to size_t below
      // then stays inside the batch.
      if (!(index >= 0 && index < double(batch.items.size()))) continue;
      const Json& m = batch.items[size_t(index)]->m;
      const OrderedJson* c = FieldReader(d).Find("code");
      std::string dcode = c && c->is_string() ? c->get<std::string>() : std::string();
      std::string name = TextOr(m, "key");
      if (name.empty()) name = TextOr(m, "n");
      r.Debugf("item %lld (%s) was dropped: %s: %s", static_cast<long long>(index), TextOr(m, "k").c_str(),
               dcode.c_str(), HelpText(dcode, name).c_str());
    }
  }
  const char* slots[] = {"usage", "logs", "reports"};
  // Each accepted batch replaces the three pauses: a slot the answer leaves out, or gives in an
  // unreadable form, goes back to the zero time and its pause ends.
  for (size_t s = 0; s < 3; ++s) r.paused[s] = TimeAt(doc, {"config", "paused", slots[s]}).value_or(Time{});
  if (const OrderedJson* sample = At(doc, {"config", "sample"}); sample && sample->is_number()) {
    double v = sample->get<double>();
    // A rate outside (0, 1] is ignored and the former one stays.
    if (v > 0 && v <= 1) r.sample = v;
  }
}

void RollRequests(Record& r, Time t) {
  Time minute = std::chrono::floor<std::chrono::minutes>(t);
  if (minute == r.req_min) return;
  // The old minute is saved before req_min moves on, since the events must carry the time at which
  // the requests were counted.
  Time at = r.req_min;
  std::map<std::string, int64_t> reqs = std::move(r.reqs);
  r.reqs.clear();
  r.req_min = minute;
  for (const auto& [key, count] : reqs) {
    std::vector<std::string> parts;
    // The key is four fields joined by zero bytes: route, method, status and duration. A key with
    // another number of fields is passed over.
    for (size_t from = 0;;) {
      size_t to = key.find('\0', from);
      parts.push_back(key.substr(from, to == std::string::npos ? std::string::npos : to - from));
      if (to == std::string::npos) break;
      from = to + 1;
    }
    if (parts.size() != 4) continue;
    int64_t dur = std::strtoll(parts[3].c_str(), nullptr, 10);
    // One event carries a count of at most 100000, so 250000 requests become events of 100000,
    // 100000 and 50000.
    for (int64_t left = count; left > 0;) {
      int64_t c = std::min<int64_t>(left, 100000);
      left -= c;
      Json m = {{"k", "event"},
                {"n", "http_request"},
                {"c", c},
                {"p", {{"route", parts[0]}, {"method", parts[1]}, {"status", parts[2]}, {"dur", dur}}}};
      Enqueue(r, std::move(m), at, false);
    }
  }
}

}  // namespace orvy::qeltanalytics
