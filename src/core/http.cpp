#include "core/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/text.h"

namespace orvy::http {

namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS";
}

// Loopback addresses never go through a proxy named in the environment.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list.append(",").append(v);
      break;
    }
  }
  return list;
}

// The state of one exchange, seen by curl's callbacks on the caller's thread.
struct Exchange {
  const Request* req = nullptr;
  Response resp;
  bool follow = false;
  // Headers of the answer being received; handed over at the blank line.
  int status = 0;
  std::vector<Header> pending;
  bool head_done = false;
  bool head_delivered = false;
  // Why a callback stopped the transfer, when it did.
  bool capped = false;
  std::optional<Error> body_error;    // the request body's reader failed
  std::optional<Error> answer_error;  // on_head or the sink refused
  // The in-memory request body; the bytes a streamed one gave so far.
  size_t body_pos = 0;
  int64_t streamed = 0;
  // When a byte last moved either way, for the stall limit.
  Clock::time_point moved = Clock::now();

  bool canceled() const { return req->cancel && req->cancel->canceled(); }
};

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  x->moved = Clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    x->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    x->pending.clear();
    x->head_done = false;
    return size * n;
  }
  if (line.empty()) {
    if (x->status < 200) return size * n;  // an interim answer; the real one follows
    bool redirect = x->status == 301 || x->status == 302 || x->status == 303 ||
                    x->status == 307 || x->status == 308;
    if (x->follow && redirect) {
      for (const auto& h : x->pending) {
        if (SameName(h.name, "Location")) return size * n;  // curl goes on to the target
      }
    }
    x->head_done = true;
    x->resp.status = x->status;
    x->resp.headers = std::move(x->pending);
    x->pending.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->pending.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * n;
}

bool DeliverHead(Exchange* x) {
  if (x->head_delivered) return true;
  x->head_delivered = true;
  if (!x->req->on_head) return true;
  Status st = x->req->on_head(x->resp.status, x->resp.headers);
  if (!st.ok()) {
    x->answer_error = std::move(st).error();
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  size_t total = size * n;
  if (x->canceled()) return 0;
  if (!DeliverHead(x)) return 0;
  size_t take = total;
  size_t cap = x->req->max_answer;
  if (cap > 0) {
    uint64_t room = cap > x->resp.received ? cap - x->resp.received : 0;
    if (take > room) {
      take = static_cast<size_t>(room);
      x->resp.cut = true;
    }
  }
  if (take > 0) {
    std::string_view part(data, take);
    if (x->req->sink) {
      Status st = x->req->sink(part);
      if (!st.ok()) {
        x->answer_error = std::move(st).error();
        return 0;
      }
    } else {
      x->resp.body.append(part);
    }
    x->resp.received += take;
  }
  x->moved = Clock::now();
  if (x->resp.cut) {
    x->capped = true;
    return 0;  // stops reading: the rest stays unread
  }
  return total;
}

size_t OnRead(char* buf, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  size_t room = size * n;
  if (x->canceled()) return CURL_READFUNC_ABORT;
  const Request& r = *x->req;
  if (r.body) {
    size_t left = r.body->size() - x->body_pos;
    size_t k = left < room ? left : room;
    std::memcpy(buf, r.body->data() + x->body_pos, k);
    x->body_pos += k;
    x->moved = Clock::now();
    return k;
  }
  if (!r.read) return 0;
  // Never more than the announced length, and never less: a short body would leave
  // the server waiting for the rest.
  int64_t left = r.length - x->streamed;
  if (left <= 0) return 0;
  if (static_cast<uint64_t>(left) < room) room = static_cast<size_t>(left);
  Result<size_t> got = r.read(std::span<char>(buf, room));
  x->moved = Clock::now();
  if (!got.ok()) {
    x->body_error = std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > room) {
    x->body_error = Error(*got == 0 ? "request body shorter than its length" : "request body reader overran its buffer");
    return CURL_READFUNC_ABORT;
  }
  x->streamed += static_cast<int64_t>(*got);
  return *got;
}

int OnSeek(void* userp, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > x->req->body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  x->body_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userp)->canceled() ? 1 : 0;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string CheckURL(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  std::string s(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
  std::string err;
  if (rc != CURLUE_OK) {
    err = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
        err = Sprintf("unsupported protocol scheme %s", Quote(scheme).c_str());
      }
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return err;
}

struct Client::Impl {
  // One connection handle: the transfer runs in its own multi handle, so that a
  // cancellation can wake the wait at once, and the multi handle keeps the live
  // connections for the next request that takes this handle.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    ~Handle() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
  };

  ClientOptions options;
  std::string no_proxy = NoProxyList();
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    // The library (and OpenSSL under it) is set up by the first request, not by the
    // clients the program makes while its window opens.
    GlobalInit();
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    return h;
  }

  void Give(std::unique_ptr<Handle> h) {
    curl_easy_reset(h->easy);
    std::lock_guard lock(mu);
    if (idle.size() < options.idle_handles) idle.push_back(std::move(h));
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Client::~Client() = default;

Result<Response> Client::Do(const Request& req) {
  const std::string& shown_url = req.shown_url.empty() ? req.url : req.shown_url;
  auto failure = [&](const std::string& why, ErrorKind kind) {
    return Error(Sprintf("%s %s: %s", req.method.c_str(), Quote(shown_url).c_str(), why.c_str()), kind);
  };
  if (std::string bad = CheckURL(req.url); !bad.empty()) return failure(bad, ErrorKind::plain);
  if (impl_->options.https_only && !req.url.starts_with("https://")) {
    return failure("only https is allowed here", ErrorKind::plain);
  }
  // A line break in a header would let an outside value add headers of its own.
  for (const auto& hd : req.headers) {
    if (hd.name.empty() || hd.name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) {
      return Error(Sprintf("invalid header field name %s", Quote(hd.name).c_str()));
    }
    if (hd.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error(Sprintf("invalid header field value for %s", Quote(hd.name).c_str()));
    }
  }
  if (req.cancel && req.cancel->canceled()) return *req.cancel->cause();

  Exchange x;
  x.req = &req;
  x.follow = req.follow_redirects && (req.method == "GET" || req.method == "HEAD");
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<Impl::Handle> h = impl_->Take();
  CURL* e = h->easy;
  const ClientOptions& o = impl_->options;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  const char* protocols = o.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (x.follow) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  // Connecting alone never takes longer than 30 s, also on the client without a bound.
  long connect_ms = 30000;
  if (o.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
    if (o.timeout.count() < connect_ms) connect_ms = static_cast<long>(o.timeout.count());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (!o.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (!o.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);

  // The method and body. Every body goes through the read callback with its exact
  // length, so curl adds neither a form Content-Type nor chunked encoding.
  bool has_body = req.body.has_value() || req.read;
  int64_t length = req.body ? static_cast<int64_t>(req.body->size()) : req.length;
  bool bodyless_write = !has_body && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
  if (has_body && length < 0) {
    impl_->Give(std::move(h));
    return Error("request body without a length");
  }
  if (has_body || bodyless_write) {
    // A POST, PUT or PATCH without a body still says "Content-Length: 0".
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(has_body ? length : 0));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    // Resending after a dead reused connection would repeat a request the server
    // may have acted on; only in-memory bodies of idempotent methods may go again.
    if (req.body && Idempotent(req.method)) {
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &x);
    }
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Headers exactly as given: curl's own "Accept" and "Expect: 100-continue" are
  // taken out unless the caller sets them.
  curl_slist* list = nullptr;
  bool has_accept = false, has_expect = false;
  for (const auto& hd : req.headers) {
    has_accept = has_accept || SameName(hd.name, "Accept");
    has_expect = has_expect || SameName(hd.name, "Expect");
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  uint64_t watch = 0;
  CURLM* multi = h->multi;
  if (req.cancel) watch = req.cancel->OnCancel([multi] { curl_multi_wakeup(multi); });

  CURLcode rc = CURLE_OK;
  bool done = false;
  std::optional<Error> bound;  // a head time-out or a stall
  const Clock::time_point start = Clock::now();
  x.moved = start;
  curl_multi_add_handle(multi, e);
  while (!x.canceled()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      done = true;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        rc = m->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // Checked after curl took what had arrived, so a thread kept from running by a
    // busy machine never sees a stall that the socket does not have.
    Clock::time_point now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    auto near = [&](Clock::time_point deadline) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    };
    if (req.head_timeout.count() > 0 && !x.head_done) {
      if (now - start >= req.head_timeout) {
        bound = failure(Sprintf("no answer within %lld ms", static_cast<long long>(req.head_timeout.count())),
                        ErrorKind::network);
        break;
      }
      near(start + req.head_timeout);
    }
    if (req.stall_limit.count() > 0) {
      if (now - x.moved >= req.stall_limit) {
        bound = failure(Sprintf("nothing moved for %lld ms", static_cast<long long>(req.stall_limit.count())),
                        ErrorKind::stall);
        break;
      }
      near(x.moved + req.stall_limit);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
  }
  if (req.cancel) req.cancel->Forget(watch);
  curl_multi_remove_handle(multi, e);
  curl_slist_free_all(list);
  impl_->Give(std::move(h));

  bool canceled = x.canceled();
  if (!canceled && done && rc == CURLE_OK) {
    if (!DeliverHead(&x)) {
      x.resp.read_error = std::move(x.answer_error);
    }
    return std::move(x.resp);
  }
  if (!canceled && !bound && x.capped) return std::move(x.resp);

  std::optional<Error> err;
  if (bound) {
    err = std::move(bound);
  } else if (canceled) {
    err = req.cancel->cause().value_or(CancelSignal::Canceled());
  } else if (x.body_error) {
    return *x.body_error;  // the caller's own reader failed: its error, as it is
  } else if (x.answer_error) {
    err = std::move(x.answer_error);
  } else {
    err = failure(errbuf[0] ? errbuf : curl_easy_strerror(rc), ErrorKind::network);
  }
  if (x.head_done) {
    x.resp.read_error = std::move(err);
    return std::move(x.resp);
  }
  return std::move(*err);
}

}  // namespace orvy::http
