// The analytics and crash-report client: usage events and sessions, typed log lines and
// reports, sent in batches to the service's ingest endpoint under the user's consent and
// the app's plan. One client per process, built by Start and kept for the whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/result.h"

namespace orvy::qeltanalytics {

// Where the client runs.
using Kind = int;
inline constexpr Kind kServer = 1;
inline constexpr Kind kDesktop = 2;
inline constexpr Kind kCLI = 3;

// 0 "debug", 1 "info", 2 "warn", 3 "error", 4 "fatal".
using Level = int;

// The properties of an event or a log line: any JSON value, of which only texts, numbers
// and booleans are sent.
using Props = std::map<std::string, nlohmann::json>;

struct Consent {
  bool usage = false;        // usage events and sessions
  bool diagnostics = false;  // log lines, error, crash and hang reports, breadcrumbs

  bool operator==(const Consent&) const = default;
};

struct Config {
  std::string key;      // the app key: names the endpoint and the sealing key
  std::string release;  // sent with sessions and reports
  Kind kind = 0;
  std::string plan;     // the text of a qelt-analytics.json plan
  std::string dir;      // folder of the client's files; Desktop and CLI need one
  std::optional<Consent> consent;  // fixed by the caller instead of asking the user
  std::string region;   // device facts: upper-cased
  std::string lang;     // device facts: ASCII letters lowered
  std::string endpoint;  // base address that replaces the key's host
  bool debug = false;   // write the "qeltanalytics: " debug lines
  // Sink of a whole debug line; none means the standard logger.
  std::function<void(const std::string& line)> logf;
  // The route of a request (method, path) for the request counts of the middleware, which
  // sees no pattern matched by the server; none leaves it empty.
  std::function<std::string(const std::string& method, const std::string& path)> route;
};

// The client's one outside transport: a batch POST.
struct HttpPost {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // the only ones sent
  std::string body;
  std::chrono::milliseconds timeout{10000};
  // The request ends as a failure once this is canceled or the deadline passes.
  CancelPtr cancel;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  size_t max_answer = 64 * 1024;  // answer bytes kept; the rest is not read
};
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<HttpAnswer> Post(const HttpPost& post) = 0;
};

// Everything the client reads from the process, passed in when it is built so tests never
// depend on the machine (CI runs with CI=true, which would switch the client off).
struct Seams {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<double()> uniform;  // uniform in [0, 1)
  std::function<std::optional<std::string>(const std::string& name)> env;
  // Standard input is a character device (a terminal): a CLI then asks the user.
  std::function<bool()> interactive;
  std::shared_ptr<Transport> http;
};

// The process's own: the system clock, the cryptographic random source, the environment,
// standard input and the libcurl transport.
Seams SystemSeams();
// POSTs over libcurl, "Content-Type" its only header (no "Expect:" or "Accept:").
std::shared_ptr<Transport> CurlTransport();

// What the user chooses to share: it goes out at once in a batch of its own, needs no
// consent but the plan's "shares" switch, and is neither queued nor retried.
struct Shared {
  std::string message;  // the user's words
  std::string from;     // the user's name or contact; kept only when named
  // Any JSON value; numbers kept as written (ParseNumbersKept's) stay exactly so.
  nlohmann::ordered_json data;
  bool named = false;  // sent under the user's name: lighter scrubbing, `from` kept
};

// Why a share was not taken: "off", "too_big" or the service's code, the HTTP status (0
// without one) and the transport's error.
struct ShareError {
  std::string code;
  int status = 0;
  std::optional<orvy::Error> err;

  std::string text() const;
  // The transport's error behind it, if any.
  const std::optional<orvy::Error>& unwrap() const { return err; }
};
// The share id when the service took the share, else its error.
struct ShareResult {
  std::string id;
  std::optional<ShareError> error;
  explicit operator bool() const { return !error; }
};

struct Record;
struct Report;
// Edits a report before it is queued.
using ErrorOption = std::function<void(Report&)>;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Why the client is off; empty while it works.
  const std::string& Off() const;
  // The consent in force and whether the user has decided (an off client: both off, decided).
  std::pair<Consent, bool> ConsentState() const;
  // Stores the user's choice and applies it: what is no longer allowed is dropped and its
  // files deleted; what is now allowed starts. Nothing on an off client.
  void SetConsent(Consent consent);
  // The app gained (true) or lost (false) the user: true starts a session when none runs;
  // false marks the app idle from now unless it already was.
  void SetActive(bool active);
  // Once: cancels a delivery under way, makes a last one of at most 2 s and stops the
  // background task; nothing is accepted after. Later calls return at once.
  void Close();
  // Delivers what is queued now; the context's error when it ends first.
  Status Flush(CancelPtr ctx);

  // A usage event: counted under the usage consent, sampled.
  void Event(std::string_view name, const Props& props = {});
  // A typed log line: the plan's key, the properties it allows, sealed.
  void Log(Level level, std::string_view key, const Props& props = {});
  // A handled error report. Its type is the error's kind for an orvy::Error, else the
  // exception's dynamic type, the wrapped one's for std::throw_with_nested.
  void Error(const orvy::Error& error, const std::vector<ErrorOption>& options = {});
  void Error(const std::exception& error, const std::vector<ErrorOption>& options = {});
  // For a task that is failing: reports the failure (mechanism "recover"), delivers what
  // is queued for at most 2 s and rethrows it.
  [[noreturn]] void Recover(std::exception_ptr failure);
  // Runs fn on a thread of its own with Recover on its way out: a failure is reported and
  // still ends the process, as an uncaught one would.
  std::thread Go(std::function<void()> fn);

  // Sends a share on the caller's thread, within 30 s, the deadline and the cancel.
  ShareResult Share(const Shared& shared, CancelPtr cancel = nullptr,
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Queues a test log line and a test report; only with a development key and Debug.
  void Test();
  // The items of the page's own copy of the client (a JSON array of objects): each is
  // checked against the protocol and taken as a native one or dropped. Fails only when
  // the text is not such an array, and then queues nothing.
  Status Forward(std::string_view items);

  // The library's own files and its tests reach the record through here.
  Record& record() { return *record_; }
  const Record& record() const { return *record_; }

 private:
  friend std::shared_ptr<Client> Start(Config config, Seams seams);
  explicit Client(std::shared_ptr<Record> record);

  std::shared_ptr<Record> record_;
  struct Ticker;
  std::unique_ptr<Ticker> ticker_;
};

// Builds the client; when it is not off, applies the consent in force and starts the task
// that ticks every second. Always returns a client, also an off one, which accepts every
// call and neither stores nor sends anything.
std::shared_ptr<Client> Start(Config config, Seams seams = SystemSeams());

// The app key built in (ORVY_ANALYTICS_KEY; empty unless the build sets one) and the
// embedded plan, the text of "qelt-analytics.json".
std::string_view BuiltInKey();
std::string_view EmbeddedPlan();

}  // namespace orvy::qeltanalytics
