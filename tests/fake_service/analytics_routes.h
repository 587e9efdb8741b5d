// The analytics service's batch endpoint, POST "/v1/batch/{app id}": it checks the app id,
// decodes the envelope, opens every sealed field through the test's opener and records
// each request; it answers from a script, request by request, and 202 {} after it. JSON
// crosses this header as text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"

namespace orvy::fake {

class AnalyticsRoutes {
 public:
  // The JSON text of a sealed value (field, item kind, item identity, sealed text), or none
  // when it does not open: the test holds the service's private key.
  using Opener = std::function<std::optional<std::string>(const std::string& field, const std::string& kind,
                                                          const std::string& identity, const std::string& sealed)>;

  AnalyticsRoutes(FakeService& service, std::string app_id, Opener opener);

  // The answer to the next request not yet answered by the script (answers.h has a hang,
  // a reset and a body over 64 KiB).
  void Script(Response response);

  struct Batch {
    std::chrono::system_clock::time_point at;  // when it arrived
    std::string id;                            // the envelope's "id"
    std::string envelope;                      // as sent
    std::vector<Header> headers;
    // Each item with its sealed fields ("x" of a log line, "t" and "x" of a report or a share)
    // replaced by the opened value; a field that does not open becomes "<sealed: no>".
    std::vector<std::string> items;
  };
  std::vector<Batch> Batches() const;
  // The n-th batch (0-based), waiting for it up to the time-out.
  std::optional<Batch> WaitForBatch(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvy::fake
