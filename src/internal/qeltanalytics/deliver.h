// The queue and its delivery: admission, the backlog bound, cutting batches, the POST of a
// batch and what its answer does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/error.h"
#include "internal/qeltanalytics/record.h"

namespace orvy::qeltanalytics {

inline constexpr std::string_view kSdkVersion = "1.1.1";

// The kind's priority (0 event .. 3 report), class, whether usage consent covers it, and
// pause slot (0 usage, 1 logs, 2 reports); none for a kind that is never queued.
struct KindRule {
  int pri;
  std::string_view cls;
  bool usage;
  int slot;
};
std::optional<KindRule> RuleOf(std::string_view kind);

// Queues an item; `mu` held. The new entry, also when the backlog bound removed it at
// once, or null when it was refused.
EntryPtr Enqueue(Record& r, Json m, Time at, bool test);
// Removes an entry from the queue and every retry batch; `mu` held.
void Drop(Record& r, const EntryPtr& e);
// Not a test item and its consent or collect switch is now off; `mu` held.
bool Gone(const Record& r, const Entry& e);

// Cuts the queue into batches in queue order; `mu` held. Exposed for the tests.
std::vector<Batch> Cut(Record& r, const std::deque<EntryPtr>& q);

// Cuts and posts batches. Gives up when the semaphore is not free before `limit` passes
// or `parent` is canceled; `final` makes every retry batch due.
void FlushQueue(Record& r, const CancelPtr& parent, std::chrono::milliseconds limit, bool final);

struct PostResult {
  int status = 0;
  std::chrono::seconds retry_after{0};
  OrderedJson answer;  // null when it was not one JSON object
  std::optional<Error> err;  // a transport failure
};
// The envelope of a batch (refreshing each item's "ago"); no lock, the batch is the caller's.
std::string Envelope(const Record& r, Batch& batch, Time now);
// `timeout` bounds the one request; the queue's batches take the transport's default.
PostResult Post(const Record& r, Batch& batch, const CancelPtr& ctx, std::chrono::steady_clock::time_point deadline,
                std::chrono::milliseconds timeout = HttpPost{}.timeout);
// Acts on one result; takes `mu`.
void Answer(Record& r, Batch batch, const PostResult& res);

// 16 random bytes as unpadded base64url.
std::string NewID();
// 5 s doubled n-1 times for n = 1..5, 5 minutes above.
std::chrono::seconds Backoff(int n);
// RFC 3339 with an optional fraction; none when it does not parse.
std::optional<Time> ParseRfc3339(std::string_view text);
std::string FormatRfc3339(Time t);
// The debug help text of a dropped-item code, with the item's name in place.
std::string HelpText(std::string_view code, std::string_view name);

// Turns the request counts of finished minutes into events; `mu` held. The zero time rolls
// whatever is held.
void RollRequests(Record& r, Time t);

}  // namespace orvy::qeltanalytics
