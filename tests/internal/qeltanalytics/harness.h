// A client record for the tests: a clock and a random source the test sets, a scripted
// transport, and the service's key pair so that sealed fields open.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/qeltanalytics/deliver.h"
#include "internal/qeltanalytics/key_minter.h"
#include "internal/qeltanalytics/opener.h"

namespace orvy::qeltanalytics::testing {

// Answers from a script, one entry per POST; 202 {} once the script is used up.
class ScriptedTransport final : public Transport {
 public:
  using Step = std::function<Result<HttpAnswer>(const HttpPost&)>;
  static Step Status(int status, std::string body = "{}", std::vector<std::pair<std::string, std::string>> headers = {}) {
    return [=](const HttpPost&) -> Result<HttpAnswer> { return HttpAnswer{status, headers, body}; };
  }

  void Push(Step step) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(step));
  }
  Result<HttpAnswer> Post(const HttpPost& post) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      posts_.push_back(Json::parse(post.body));
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (!step) return HttpAnswer{202, {}, "{}"};
    return step(post);
  }
  // The envelopes posted so far.
  std::vector<Json> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  mutable std::mutex mu_;  // guards script_, posts_; never held while a step runs
  std::deque<Step> script_;
  std::vector<Json> posts_;
};

inline constexpr int64_t kStart = 1'800'000'000;  // 2027-01-15T08:00:00Z

struct Harness {
  Recipient service;
  std::atomic<int64_t> now_ns{kStart * 1'000'000'000};
  std::atomic<double> uniform{0.5};
  std::shared_ptr<ScriptedTransport> http = std::make_shared<ScriptedTransport>();
  std::mutex lines_mu;
  std::vector<std::string> lines;  // debug lines
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Client> client;  // only when started
  std::shared_ptr<Record> r;

  // The embedded plan, both consents, Desktop; `edit` changes the settings first. A
  // started client has its background task, ticking on this clock every real second.
  // `transport` replaces the scripted one; `host` is the key's ingest host.
  explicit Harness(const std::function<void(Config&)>& edit = {}, bool start = false,
                   std::shared_ptr<Transport> transport = nullptr, std::string host = "ingest.example")
      : transport_(std::move(transport)) {
    Config c;
    KeySpec spec;
    spec.pub = service.app.pub;
    spec.host = std::move(host);
    c.key = MintKey(spec);
    c.release = "0.9.6";
    c.kind = kDesktop;
    c.plan = std::string(EmbeddedPlan());
    c.dir = "/nonexistent/qelt-tests";
    c.consent = Consent{true, true};
    c.debug = true;
    c.logf = [this](const std::string& line) {
      std::lock_guard lock(lines_mu);
      lines.push_back(line);
    };
    if (edit) edit(c);
    if (start) {
      client = Start(std::move(c), Seams_());
      r = std::shared_ptr<Record>(client, &client->record());
    } else {
      r = NewRecord(std::move(c), Seams_());
    }
  }
  ~Harness() {
    if (client) client->Close();
  }

  Seams Seams_() {
    Seams s;
    s.now = [this] { return Time(std::chrono::nanoseconds(now_ns.load())); };
    s.uniform = [this] { return uniform.load(); };
    s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    s.interactive = [] { return false; };
    s.http = transport_ ? transport_ : http;
    return s;
  }

  // Forgets the session that a started client opened and keeps none from now on, for the
  // tests that count only their own items.
  void NoSessions() {
    std::lock_guard lock(r->mu);
    std::erase_if(r->q, [this](const EntryPtr& e) {
      if (e->m.value("k", "") != "session") return false;
      r->q_bytes -= e->size;
      return true;
    });
    r->sess = {};
    r->start_session = r->end_session = nullptr;
  }

  Time Now() const { return Time(std::chrono::nanoseconds(now_ns.load())); }
  void Advance(std::chrono::nanoseconds d) { now_ns += d.count(); }
  // One beat of the background task at the current time.
  bool Tick() { return qeltanalytics::Tick(*r, Now()); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_mu);
    return lines;
  }
  bool HasLine(const std::string& line) {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // The queue's item maps.
  std::vector<Json> Queued() {
    std::lock_guard lock(r->mu);
    std::vector<Json> out;
    for (const EntryPtr& e : r->q) out.push_back(e->m);
    return out;
  }
};

}  // namespace orvy::qeltanalytics::testing
