// Shares: a bundle the user chooses to send, sealed and posted at once in a batch of its
// own. The client lends it only its settings, breadcrumbs, plan and key; its outcome
// changes nothing in the client.
#include "common/random.h"
#include "common/text.h"
#include "internal/qeltanalytics/deliver.h"
#include "internal/qeltanalytics/scrub.h"
#include "internal/qeltanalytics/seal.h"

namespace orvy::qeltanalytics {

namespace {

using namespace std::chrono_literals;

constexpr auto kShareTimeout = 30s;
constexpr size_t kTitleMessage = 480;
constexpr size_t kMessage = 8192;
constexpr size_t kFrom = 120;
constexpr size_t kShareTitleLimit = 1024;
// This limit is on the sealed blob, the next one on the JSON text before it is deflated and
// sealed, which is why the second is eight times larger.
constexpr size_t kDetailLimit = 256 * 1024;
constexpr size_t kDetailJson = 2 * 1024 * 1024;

std::string CutShare(std::string_view text, size_t n) { return std::string(CutUTF8(text, n)); }

const OrderedJson* Field(const OrderedJson& object, std::string_view name) {
  // Null also for a value that is no object, so an answer of any shape can be passed in unchecked.
  return object.is_object() ? FieldReader(object).Find(name) : nullptr;
}

std::string TextField(const OrderedJson& object, std::string_view name) {
  const OrderedJson* v = Field(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The service's code: "error"."code", or for a 202 that dropped the share, the dropped
// entry's.
std::string AnswerCode(const PostResult& res) {
  std::string code;
  if (const OrderedJson* e = Field(res.answer, "error")) code = TextField(*e, "code");
  const OrderedJson* dropped = Field(res.answer, "dropped");
  // The status is tested because a 202 by itself means taken; a dropped entry's code then replaces
  // the one from "error". The first entry is enough, as the batch holds a single item.
  if (res.status == 202 && dropped && dropped->is_array() && !dropped->empty()) code = TextField((*dropped)[0], "code");
  return code;
}

// The detail as JSON text: message, from, named, data and breadcrumbs.
Result<std::string> Detail(const Shared& s, Time now, const std::vector<Crumb>& crumbs,
                           std::string& message) {
  // The round trip through text turns the caller's data into an OrderedJson that ScrubAll can work
  // on.
  Result<std::string> data_text = EncodeKept(s.data);
  if (!data_text) return data_text.error();
  OrderedJson data = ParseNumbersKept(*data_text);
  if (data.is_discarded()) return Error("json: the shared data does not read back");
  // Scrubbed first and cut second, so the cut cannot split a piece of text before the scrubber has
  // seen it whole. The result also goes back to the caller, which builds the title from it.
  message = CutShare(ScrubAs(s.message, s.named), kMessage);
  OrderedJson held = OrderedJson::array();
  for (const Crumb& c : crumbs) {
    int64_t ago = std::chrono::duration_cast<std::chrono::seconds>(now - c.at).count();
    // A crumb stamped later than `now`, as after a clock change, would give a negative age and is
    // held at 0.
    held.push_back({{"ago", std::max<int64_t>(ago, 0)}, {"k", c.k}, {"n", ScrubAs(c.n, s.named)}, {"lvl", c.lvl}});
  }
  OrderedJson detail = {{"message", message},
                        {"from", s.named ? CutShare(s.from, kFrom) : std::string()},
                        {"named", s.named},
                        {"data", ScrubAll(data, s.named)},
                        {"breadcrumbs", std::move(held)}};
  return EncodeKept(detail);
}

}  // namespace

std::string ShareError::text() const {
  // The code comes first; the error's own text is used only when there is no code, as after a
  // failed post.
  return "qeltanalytics: the share was not taken: " + (code.empty() && err ? err->text() : code);
}

ShareResult Client::Share(const Shared& shared, CancelPtr cancel, std::chrono::steady_clock::time_point deadline) {
  return ShareOn(*record_, shared, std::move(cancel), deadline);
}

ShareResult ShareOn(Record& r, const Shared& shared, CancelPtr cancel, std::chrono::steady_clock::time_point deadline) {
  auto fail = [](std::string code, int status = 0, std::optional<Error> err = std::nullopt) {
    return ShareResult{{}, ShareError{std::move(code), status, std::move(err)}};
  };
  if (!r.off.empty() || !r.plan.On("shares")) return fail("off");

  Result<std::string> id = RandomHex(16);
  if (!id) return fail("", 0, id.error());
  std::vector<Crumb> crumbs;
  {
    // The crumbs are copied under the lock, so that scrubbing, sealing and the post, which can
    // take up to the timeout, run without holding it.
    std::lock_guard lock(r.mu);
    crumbs.assign(r.crumbs.begin(), r.crumbs.end());
  }
  Time now = r.Now();
  std::string message;
  Result<std::string> detail = Detail(shared, now, crumbs, message);
  std::string x;
  // x stays empty when the detail failed or is too long, and SealText gives empty text on failure
  // as well, so one test below covers each case. The share's id is bound into both seals and sent
  // as the item's "id".
  if (detail && detail->size() <= kDetailJson) x = SealText(r.key, "detail", "share", *id, std::move(*detail), kDetailLimit);
  // Needs `message` as Detail left it: already scrubbed and cut to 8192, here cut again to 480 so
  // that the title fits its smaller blob limit.
  OrderedJson title = {{"message", CutShare(message, kTitleMessage)},
                       {"from", shared.named ? CutShare(shared.from, kFrom) : std::string()},
                       {"named", shared.named}};
  Result<std::string> title_text = EncodeKept(title);
  std::string t = title_text ? SealText(r.key, "title", "share", *id, std::move(*title_text), kShareTitleLimit) : "";
  if (x.empty() || t.empty()) return fail("too_big");

  auto item = std::make_shared<Entry>();
  item->m = {{"k", "share"}, {"id", *id}, {"t", t}, {"x", x}};
  item->at = now;
  Batch batch{NewID(), {item}, 0, {}, false, true};
  // A caller may pass no cancel signal; a fresh one that nobody else holds stands in, so Post is
  // not handed a null pointer.
  PostResult res = Post(r, batch, cancel ? cancel : CancelSignal::Make(), deadline, kShareTimeout);
  // With a transport error there is no answer to read, and the empty code lets ShareError::text
  // fall back to the error.
  std::string code = res.err ? std::string() : AnswerCode(res);
  // A 202 that names a dropped share has a code, so it goes on to fail with status 202.
  if (!res.err && res.status == 202 && code.empty()) return ShareResult{*id, std::nullopt};
  return fail(std::move(code), res.status, res.err);
}

}  // namespace orvy::qeltanalytics
