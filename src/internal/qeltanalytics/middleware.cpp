/*
 * Wraps an HTTP handler so that its requests are counted and its exceptions become reports. A
 * recording responder stands between the handler and the real one and notes the status; after the
 * handler returns, Count adds one to the tally for that route, method, status class and duration.
 * Report building and the route callback run outside the record's lock.
 */
#include "internal/qeltanalytics/middleware.h"

#include <atomic>

#include "internal/qeltanalytics/deliver.h"

namespace orvy::qeltanalytics {

namespace {

const std::vector<double> kDurationBounds = {50, 100, 250, 500, 1000, 2500};

std::string MethodWord(std::string_view method) {
  // The longest known method has seven letters, so eight are enough to tell a longer word apart:
  // "connections" becomes "connecti" and counts as "other".
  std::string word(method.substr(0, 8));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (std::string_view known : {"get", "head", "post", "put", "patch", "delete", "options", "connect", "trace"}) {
    if (word == known) return word;
  }
  return "other";
}

void Count(Record& r, const platform::HttpRequest& req, int status, Time::duration took) {
  std::string route = r.cfg.route ? r.cfg.route(req.method, req.path) : std::string();
  if (route.empty()) route = req.path;
  std::lock_guard lock(r.mu);
  RollRequests(r, r.Now());
  if (!r.consent.usage || !r.plan.On("usage")) return;
  double ms = std::chrono::duration<double, std::milli>(took).count();
  // Zero bytes separate the parts, so a slash or space in the route cannot blur where the next
  // part begins.
  std::string key = r.plan.Match(route);
  key += '\0';
  key += MethodWord(req.method);
  key += '\0';
  // Zero means no final status was noted, and the request is counted as a 200.
  key += StatusClass(status == 0 ? 200 : status);
  key += '\0';
  key += PlainNumber(BucketOf(kDurationBounds, ms).lower);
  r.reqs[key]++;
}

}  // namespace

platform::Middleware Middleware(std::shared_ptr<Client> client) {
  if (!client->Off().empty()) return [](platform::HttpHandler next) { return next; };
  // Shares ownership with the client while pointing at its record, so the handlers built below
  // keep the client alive.
  std::shared_ptr<Record> r(client, &client->record());
  return [r](platform::HttpHandler next) -> platform::HttpHandler {
    return [r, next](std::shared_ptr<const platform::HttpRequest> req, std::shared_ptr<platform::Responder> out) {
      Time start = r->Now();
      auto code = std::make_shared<std::atomic<int>>(0);
      auto recorder = std::make_shared<platform::Responder>([code, out](platform::HttpResponse response) {
        int none = 0;
        // Statuses below 200 are interim and are skipped; the exchange succeeds only from zero, so
        // the first final status stays.
        if (response.status >= 200) code->compare_exchange_strong(none, response.status);
        out->Finish(std::move(response));
      });
      try {
        next(req, recorder);
      } catch (const AbortResponse&) {
        throw;
      } catch (...) {
        Report rep = Panicked(*r, std::current_exception(), "middleware");
        {
          std::lock_guard lock(r->mu);
          AddReport(*r, std::move(rep));
        }
        // An answer already sent cannot be replaced, so the 500 goes out only if the handler had
        // not finished.
        if (!recorder->finished()) {
          int none = 0;
          code->compare_exchange_strong(none, 500);
          recorder->Finish(platform::HttpError(500, "Internal Server Error"));
        }
      }
      Count(*r, *req, code->load(), r->Now() - start);
    };
  };
}

}  // namespace orvy::qeltanalytics
