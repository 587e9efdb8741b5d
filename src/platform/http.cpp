/*
 * Holds the HTTP pieces that local requests are answered with: header fields, body sources,
 * cancellation, and the answers themselves. ServeContent turns data in memory into a response,
 * applying conditions and a byte range, and hands the body on as a stream that keeps its owner
 * alive. A Responder passes one answer to its send function, and supplies an error if it is
 * dropped unanswered. Cancellation and Responder share a pattern: state is taken under the lock,
 * and callbacks run after it is released.
 */
#include "platform/http.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "common/text.h"

namespace orvy::platform {

namespace {

// Folds ASCII letters only, by hand, so the result does not depend on the locale; other bytes must
// match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The view does not own its bytes; owner_ keeps them alive for as long as the source exists. Reads
// move pos_ forward, and 0 marks the end: ten bytes read through a buffer of four come as 4, 4, 2,
// then 0.
class View final : public ByteSource {
 public:
  View(std::string_view data, std::shared_ptr<const void> owner) : data_(data), owner_(std::move(owner)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    std::lock_guard lock(mu_);
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::mutex mu_;  // guards pos_
  std::string_view data_;
  std::shared_ptr<const void> owner_;
  size_t pos_ = 0;
};

// The whole text must be digits: an empty string, "12x", "-1" and a number too large for 64 bits
// all give nullopt.
std::optional<uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  // False means the header was well formed but no byte matches, which ServeContent answers with
  // 416; first and last then mean nothing.
  bool satisfiable = true;
  uint64_t first = 0, last = 0;  // inclusive
};

// One range of "bytes=..."; nullopt means the header is to be ignored (absent, malformed,
// or a list of ranges, which we answer whole).
std::optional<ByteRange> ParseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  std::string_view spec = TrimSpace(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = TrimSpace(spec.substr(0, dash)), b = TrimSpace(spec.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {  // the last n bytes
    auto n = ParseCount(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{false, 0, 0};
    // Asking for more than there is gives everything. With 1000 bytes, "bytes=-200" gives 800 to
    // 999, and "bytes=-5000" gives 0 to 999.
    r.first = size - std::min(*n, size);
    r.last = size - 1;
    return r;
  }
  auto first = ParseCount(a);
  if (!first) return std::nullopt;
  std::optional<uint64_t> last;
  if (!b.empty()) {
    last = ParseCount(b);
    // A reversed range such as "5-2" is malformed, so it is ignored rather than refused.
    if (!last || *last < *first) return std::nullopt;
  }
  // This also catches empty data, so size - 1 below cannot wrap round. With 1000 bytes,
  // "bytes=900-5000" is cut to 900 to 999, and "bytes=1000-" cannot be satisfied.
  if (*first >= size) return ByteRange{false, 0, 0};
  r.first = *first;
  r.last = last ? std::min(*last, size - 1) : size - 1;
  return r;
}

// Whether a list of entity tags ("If-Match", "If-None-Match") holds the wildcard: with no
// tag of our own, nothing else in such a list can match.
bool HasWildcard(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (TrimSpace(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HttpResponse BareStatus(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

}  // namespace

void HttpHeaders::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Replaces every field of that name in any letter case, whereas Add keeps repeats. The name is
// moved only after Remove has used it.
void HttpHeaders::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

// Gives the first match. An absent field and an empty one look the same here; Has tells them
// apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return SameName(f.first, name); });
}

std::shared_ptr<ByteSource> ViewSource(std::string_view data, std::shared_ptr<const void> owner) {
  return std::make_shared<View>(data, std::move(owner));
}

Result<std::string> ReadAll(ByteSource& source, size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = source.Read(buf, sizeof buf);
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) return out;
    // Checked before appending, so out never grows past max; a body of exactly max bytes is
    // accepted.
    if (out.size() + *n > max) return Error(Sprintf("the body exceeds %zu bytes", max));
    out.append(buf, *n);
  }
}

void Cancellation::Cancel() {
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mu_);
    // The flag changes under the same lock that OnCancel checks it with, so a callback is either
    // in the list taken here or run by OnCancel itself, never lost between the two. Later calls do
    // nothing.
    if (canceled_.exchange(true)) return;
    run.swap(callbacks_);
  }
  for (auto& [id, fn] : run) fn();
}

uint64_t Cancellation::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!canceled_.load()) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Already cancelled: the callback runs at once on the caller's thread. Nothing was stored, so
  // there is no id to give.
  fn();
  return 0;
}

// Once Cancel has taken the list, this finds nothing to remove, so the callback may still run
// after Forget returns.
void Cancellation::Forget(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [&](const auto& c) { return c.first == id; });
}

HttpResponse HttpError(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body.assign(text).push_back('\n');
  return r;
}

HttpResponse ServeContent(const HttpRequest& request, std::string_view data, std::string_view content_type,
                          std::shared_ptr<const void> owner) {
  bool head = request.method == "HEAD";
  if (!head && request.method != "GET") {
    HttpResponse r = HttpError(405, "method not allowed");
    r.headers.Set("Allow", "GET, HEAD");
    return r;
  }
  // Conditions as a server that sends no validators answers them: only the wildcard
  // matches, and a range asked for under a condition ("If-Range") is answered whole.
  const HttpHeaders& h = request.headers;
  if (!h.Get("If-Match").empty() && !HasWildcard(h.Get("If-Match"))) return BareStatus(412);
  if (HasWildcard(h.Get("If-None-Match"))) return BareStatus(304);
  const uint64_t size = data.size();
  HttpResponse r;
  r.headers.Set("Accept-Ranges", "bytes");
  std::string_view body = data;
  std::optional<ByteRange> range;
  if (h.Get("If-Range").empty()) range = ParseRange(h.Get("Range"), size);
  if (range) {
    if (!range->satisfiable) {
      // Replaces the whole response, so the Accept-Ranges set above is not part of this answer.
      r = HttpError(416, "the requested range is not satisfiable");
      r.headers.Set("Content-Range", Sprintf("bytes */%llu", static_cast<unsigned long long>(size)));
      return r;
    }
    r.status = 206;
    r.headers.Set("Content-Range", Sprintf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(range->first),
                                           static_cast<unsigned long long>(range->last),
                                           static_cast<unsigned long long>(size)));
    // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes.
    body = data.substr(range->first, range->last - range->first + 1);
  }
  r.headers.Set("Content-Type", std::string(content_type));
  r.headers.Set("Content-Length", std::to_string(body.size()));
  // A HEAD answer keeps the headers, with the length the body would have, but gets no stream.
  if (!head) r.stream = ViewSource(body, std::move(owner));
  return r;
}

Responder::~Responder() {
  if (send_) {
    LogLine("platform: a local request was left without an answer");
    send_(HttpError(500, "the request was left without an answer"));
  }
}

// The send function is swapped out under the lock, so the first answer wins and a later one is
// dropped. It also leaves send_ empty, which is how finished and the destructor know that an
// answer was given.
void Responder::Finish(HttpResponse response) {
  std::function<void(HttpResponse)> send;
  {
    std::lock_guard lock(mu_);
    send.swap(send_);
  }
  if (send) send(std::move(response));
}

bool Responder::finished() const {
  std::lock_guard lock(mu_);
  return !send_;
}

}  // namespace orvy::platform
