// Building the client from its settings: the switches that turn it off, the app key, the
// plan, the stored choice, the endpoint and the device facts.
#include <openssl/rand.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "common/platform_info.h"
#include "common/text.h"
#include "internal/qeltanalytics/consent.h"
#include "internal/qeltanalytics/deliver.h"

namespace orvy::qeltanalytics {

namespace {

// ASCII letters only: a word of the environment or of the settings, never the user's text.
std::string AsciiCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    // Explicit ranges keep the result independent of the locale and leave bytes of multi-byte
    // characters alone.
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A variable is on when its value, lowered, is neither empty, "0" nor "false".
bool EnvOn(const Seams& seams, const std::string& name) {
  std::optional<std::string> value = seams.env(name);
  if (!value) return false;
  // "False" becomes "false" and counts as off, while "no" counts as on.
  std::string v = AsciiCase(*value, false);
  return !v.empty() && v != "0" && v != "false";
}

// Gives the first reason that applies, or an empty string when the client may run. NewRecord
// relies on the empty answer to mean that both `key` and `plan` hold values.
std::string OffReason(const Config& cfg, const Seams& seams, const Result<AppKey>& key, const Result<Plan>& plan) {
  if (cfg.kind != kServer && cfg.kind != kDesktop && cfg.kind != kCLI) {
    return "Config.Kind is not Server, Desktop or CLI, so it cannot tell where it runs";
  }
  if (EnvOn(seams, "DO_NOT_TRACK") || EnvOn(seams, "CI")) return "DO_NOT_TRACK or CI is set";
  if (cfg.kind != kServer && cfg.dir.empty()) return "Desktop and CLI need Config.Dir";
  if (!key) return "the app key is not valid (" + key.error().text() + ")";
  if (!plan || plan->format != 1) return "Config.Plan is not a qelt-analytics.json plan";
  return {};
}

}  // namespace

// Formats nothing unless debugging is on. SetupCrash calls this with `mu` held, so a `logf` must
// not call back into the client.
void Record::Debugf(const char* format, ...) const {
  if (!cfg.debug) return;
  va_list args;
  va_start(args, format);
  std::string line = "qeltanalytics: " + VSprintf(format, args);
  va_end(args);
  if (cfg.logf) {
    cfg.logf(line);
  } else {
    LogLine(line);
  }
}

std::map<std::string, std::string> DeviceFacts(Kind kind, std::string_view region, std::string_view lang) {
  return {{"rt", std::string(kRuntime)},
          {"class", kind == kServer ? "server" : "desktop"},
          {"region", AsciiCase(region, true)},
          {"lang", AsciiCase(lang, false)},
          {"os", std::string(platform_info::kPlatform)},
          {"arch", std::string(platform_info::Arch())}};
}

// Returns a record in every case. When it is off, the key, plan, consent, URL and device facts are
// left as constructed, so callers must test `off` before using them.
std::shared_ptr<Record> NewRecord(Config config, Seams seams) {
  auto r = std::make_shared<Record>();
  r->cfg = std::move(config);
  Seams system = SystemSeams();
  // Each of these is filled in separately, so a caller can replace the clock alone and keep the
  // rest.
  if (!seams.now) seams.now = system.now;
  if (!seams.uniform) seams.uniform = system.uniform;
  if (!seams.env) seams.env = system.env;
  if (!seams.interactive) seams.interactive = system.interactive;
  r->seams = std::move(seams);
  // `config` has been moved from; from here on the settings are read through the record.
  const Config& cfg = r->cfg;

  Result<AppKey> key = ParseKey(cfg.key);
  r->started = r->Now();
  Result<Plan> plan = ParsePlan(cfg.plan);
  r->off = OffReason(cfg, r->seams, key, plan);
  if (!r->off.empty()) {
    r->Debugf("off: %s", r->off.c_str());
    return r;
  }
  // Both dereferences are valid because OffReason turned away a failed key or plan.
  r->key = std::move(*key);
  r->plan = std::move(*plan);
  r->plan.Normalise();
  if (cfg.kind != kServer) {
    if (auto st = ReadState(cfg.dir + "/state.json")) r->st = std::move(*st);
  }

  Plan& p = r->plan;
  // With a floor of 1, a stored choice of version 0 is never current, even under a plan that gives
  // 0.
  p.consent_version = std::max<int64_t>(p.consent_version, 1);
  // A choice stored for version 1 is not current under a plan of version 2. `chosen` stays true,
  // which is how a renewed question differs from a first one.
  bool current = r->st.chosen && r->st.version >= p.consent_version;
  bool server_rule = cfg.kind == kServer && !p.distributed;
  // A command-line run without a terminal has nobody to ask, so it counts as decided while its
  // consent keeps the initial value.
  r->decided = cfg.consent.has_value() || server_rule || current || (cfg.kind == kCLI && !r->seams.interactive());
  r->mode = cfg.consent ? "decided" : "ask";
  // The order is the precedence: the setting beats the server rule, which beats the stored choice.
  if (cfg.consent) {
    r->consent = *cfg.consent;
  } else if (server_rule) {
    r->consent = {true, true};
  } else if (current) {
    r->consent = {r->st.usage, r->st.diagnostics};
  }
  if (!r->consent.usage && !r->consent.diagnostics) {
    // A stored choice that leaves the client undecided can only be one of an older version, since
    // a current one would have decided it.
    const char* rose = r->st.chosen && !r->decided ? "the plan's consent_version rose, so the app asks again: " : "";
    r->Debugf("%snothing is stored or sent until consent is given", rose);
  }

  std::string base = cfg.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (cfg.endpoint.empty()) base = std::string(Scheme(r->key.host)) + "://" + r->key.host;
  // An endpoint ending in "/x//" was trimmed to "/x", so the path is joined with a single slash.
  r->url = base + "/v1/batch/" + r->key.id;
  r->dev = DeviceFacts(cfg.kind, cfg.region, cfg.lang);
  r->start_session = StartSession;
  r->end_session = EndSession;
  return r;
}

// The task that ticks every second until Close.
struct Client::Ticker {
  std::mutex mu;
  std::condition_variable wake;
  bool closing = false;  // guarded by mu: Close has begun
  bool stop = false;     // guarded by mu
  std::thread thread;
};

// Leaves `ticker_` null; Start adds it for a running client, and Close takes null to mean off.
Client::Client(std::shared_ptr<Record> record) : record_(std::move(record)) {}

Client::~Client() { Close(); }

const std::string& Client::Off() const { return record_->off; }

std::pair<Consent, bool> Client::ConsentState() const {
  std::lock_guard lock(record_->mu);
  // Both are copied under one lock, so the flag belongs to the consent returned with it.
  return {record_->consent, record_->decided};
}

void Client::Close() {
  if (!ticker_) {
    // Off for the run, yet the bookkeeping still ends: a session an earlier run left open
    // must not reach a later run that counts again as if it were this one's.
    const Record& r = *record_;
    if (!r.cfg.dir.empty()) std::remove((r.cfg.dir + "/session.json").c_str());
    return;
  }
  {
    std::lock_guard lock(ticker_->mu);
    // A repeated call, such as the destructor's after an explicit Close, returns here without
    // waiting for the first.
    if (ticker_->closing) return;
    ticker_->closing = true;
  }
  Record& r = *record_;
  // Ends a POST of the tick's flush; that batch is filed for retry as a transport error.
  // Not under `mu`: the semaphore's waiters are woken by it, and the semaphore comes first.
  r.bg->Cancel();
  {
    std::lock_guard lock(r.mu);
    // One reading serves both calls, so the session's end and the rolled requests share the same
    // time.
    Time now = r.Now();
    if (r.end_session) r.end_session(r, now);
    RollRequests(r, now);
  }
  // Needs a new signal, as `bg` has just been cancelled. It follows the block above so that the
  // items queued there go out too.
  FlushQueue(r, CancelSignal::Make(), std::chrono::seconds(2), true);
  {
    std::lock_guard lock(r.mu);
    r.done = true;
  }
  {
    std::lock_guard lock(ticker_->mu);
    // Set under the ticker's lock, so the change cannot fall between the thread's test of `stop`
    // and its sleep and be missed.
    ticker_->stop = true;
  }
  ticker_->wake.notify_all();
  // Also right when the thread ended by itself after Tick returned true: it stays joinable until
  // joined.
  if (ticker_->thread.joinable()) ticker_->thread.join();
}

// `ctx` must not be null unless the client is off.
Status Client::Flush(CancelPtr ctx) {
  Record& r = *record_;
  if (!r.off.empty()) return Ok();
  {
    std::lock_guard lock(r.mu);
    RollRequests(r, Time{});
  }
  FlushQueue(r, ctx, std::chrono::hours(1), false);
  // Ok says that `ctx` was not cancelled, not that everything was delivered; the outcome of
  // FlushQueue is not examined.
  if (std::optional<orvy::Error> cause = ctx->cause()) return *cause;
  return Ok();
}

std::shared_ptr<Client> Start(Config config, Seams seams) {
  std::shared_ptr<Record> r = NewRecord(std::move(config), std::move(seams));
  std::shared_ptr<Client> client(new Client(r));
  if (!r->off.empty()) return client;
  {
    std::lock_guard lock(r->mu);
    // Passing an empty consent as the earlier one makes a stored or configured grant count as new,
    // so crash capture and usage start here, before the first tick.
    Granted(*r, Consent{}, r->consent);
  }
  auto ticker = std::make_unique<Client::Ticker>();
  Client::Ticker* t = ticker.get();
  // The thread shares the record but borrows the ticker, which stays at its address when the
  // pointer moves into the client. Close joins before it is destroyed.
  t->thread = std::thread([t, r] {
    std::unique_lock lock(t->mu);
    // A timeout yields false and runs a tick; `stop` yields true and ends the loop.
    while (!t->wake.wait_for(lock, std::chrono::seconds(1), [t] { return t->stop; })) {
      // Released during the tick, which may be delivering, so Close can take the lock and cancel
      // it.
      lock.unlock();
      if (Tick(*r, r->Now())) return;
      lock.lock();
    }
  });
  client->ticker_ = std::move(ticker);
  return client;
}

Seams SystemSeams() {
  Seams s;
  s.now = [] { return std::chrono::system_clock::now(); };
  s.uniform = [] {
    uint64_t bits = 0;
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&bits), sizeof bits) != 1) return 0.0;
    // Keeps the top 53 bits, as many as a double holds exactly. The result runs from 0 to 1 -
    // 2^-53 and never reaches 1.
    return double(bits >> 11) * 0x1.0p-53;
  };
  s.http = CurlTransport();
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // An unset variable gives none; one set to nothing gives an empty string.
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.interactive = [] {
    struct stat st;
    // Standard input must be a character device, as a terminal is; a pipe or a regular file is
    // not.
    return fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
  };
  return s;
}

}  // namespace orvy::qeltanalytics
