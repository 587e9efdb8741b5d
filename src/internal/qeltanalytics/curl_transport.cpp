// The batch POST over libcurl. The request carries only the headers it is given: libcurl's
// own "Expect:" and "Accept:" are suppressed. A cancel flag and a deadline end it from the
// progress callback, so Close never waits for a service that does not answer.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

#include "internal/qeltanalytics/qeltanalytics.h"

namespace orvy::qeltanalytics {

namespace {

// Sends one HttpPost on a fresh libcurl handle and collects the answer through callbacks that
// share one Transfer on Post's stack. OnHeader gathers the headers, OnBody keeps the body up to
// max_answer, and OnProgress turns the cancel flag or the deadline into an abort. When
// curl_easy_perform returns, Post reads the Transfer and the result code together, because an
// answer cut at its limit ends in a libcurl error yet counts as a success.
struct Transfer {
  const HttpPost* post;
  HttpAnswer answer;
  bool capped = false;  // the answer passed max_answer and the rest was left unread
};

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR, which Post
// accepts once capped is set. With max_answer 100 and 90 bytes held, a chunk of 25 has room for
// 10: those 10 are kept and the transfer ends. A body that exactly fills the limit is not capped.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The inner min keeps this unsigned subtraction from wrapping below zero.
  size_t room = x->post->max_answer - std::min(x->post->max_answer, x->answer.body.size());
  x->answer.body.append(data, std::min(n, room));
  if (n > room) {
    x->capped = true;
    return 0;  // ends the transfer: the head and what is kept are all we read
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) x->answer.headers.clear();  // a new response (after 100 Continue)
  // Splitting at the first colon keeps a value that has colons of its own whole; a line without
  // one, such as the blank line ending the head, adds nothing.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    x->answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// A nonzero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, so Post reports a passed
// deadline and a cancel alike as canceled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Transfer*>(user);
  bool canceled = x->post->cancel && x->post->cancel->canceled();
  return canceled || std::chrono::steady_clock::now() >= x->post->deadline ? 1 : 0;
}

class Curl final : public Transport {
 public:
  Result<HttpAnswer> Post(const HttpPost& post) override {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(post.deadline - std::chrono::steady_clock::now());
    // time_point::max() stands for no deadline. Refusing a spent one here also matters below,
    // since libcurl reads a timeout of 0 as no limit.
    if (post.deadline != std::chrono::steady_clock::time_point::max() && left.count() <= 0) {
      return Error("the delivery's time is up", ErrorKind::canceled);
    }
    if (post.cancel && post.cancel->canceled()) return Error("canceled", ErrorKind::canceled);
    long timeout = long(post.timeout.count());
    // The shorter bound wins: a timeout of 30000 ms with 1200 ms left becomes 1200.
    if (post.deadline != std::chrono::steady_clock::time_point::max()) timeout = std::min(timeout, long(left.count()));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), &curl_easy_cleanup);
    if (!e) return Error("libcurl could not start a request", ErrorKind::network);
    curl_slist* raw = nullptr;
    for (const auto& [name, value] : post.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
    raw = curl_slist_append(raw, "Expect:");
    raw = curl_slist_append(raw, "Accept:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);

    Transfer x{&post, {}, false};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = e.get();
    curl_easy_setopt(h, CURLOPT_URL, post.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so post.body has to stay unchanged until the transfer
    // ends; the explicit size lets a body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post.body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    // Progress calls are off by default; without this OnProgress would not run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.capped)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("the delivery was canceled", ErrorKind::canceled);
      return Error(std::string("POST ") + post.url + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)),
                   ErrorKind::network);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    x.answer.status = int(status);
    return std::move(x.answer);
  }
};

}  // namespace

std::shared_ptr<Transport> CurlTransport() { return std::make_shared<Curl>(); }

}  // namespace orvy::qeltanalytics
