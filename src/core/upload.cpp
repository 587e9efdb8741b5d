// PostFiles: a multipart upload streamed from disk. A writer thread produces the body
// into a synchronous pipe that the HTTP client reads as it sends, so the progress
// writer sees file bytes as they go to the transport, and memory stays flat for any
// size. A watchdog ends the upload when no byte went out for a while.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "common/text.h"
#include "core/answer.h"
#include "core/core.h"
#include "core/pipe.h"
#include "core/upload_form.h"

namespace orvy::core {

namespace {

using Clock = std::chrono::steady_clock;

Error Stalled() { return Error("nothing went out for a while", ErrorKind::stall); }

// The request body as the HTTP client reads it: how many bytes it took, and when it
// last took some. Both are read by the watchdog on its own thread.
class MovingReader {
 public:
  explicit MovingReader(Pipe& source) : source_(source) { moved(); }

  Result<size_t> Read(std::span<char> buf) {
    Result<size_t> got = source_.Read(buf);
    if (got.ok() && *got > 0) {
      n_.fetch_add(static_cast<int64_t>(*got));
      moved();
    }
    return got;
  }
  void moved() { last_.store(Clock::now().time_since_epoch().count()); }
  int64_t n() const { return n_.load(); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  Pipe& source_;
  std::atomic<int64_t> n_{0};
  std::atomic<Clock::rep> last_{0};
};

// Looks every `check` whether the reader moved within `limit`; calls on_stall once and
// ends when it did not. Stop ends it early.
class Watchdog {
 public:
  Watchdog(const MovingReader& reader, std::chrono::milliseconds limit, std::chrono::milliseconds check,
           std::function<void()> on_stall)
      : thread_([this, &reader, limit, check, on_stall = std::move(on_stall)] {
          std::unique_lock lock(mu_);
          while (!stop_) {
            if (cv_.wait_for(lock, check, [&] { return stop_; })) return;
            if (Clock::now() - reader.last() >= limit) {
              lock.unlock();
              on_stall();
              return;
            }
          }
        }) {}
  ~Watchdog() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest exists
};

}  // namespace

Result<std::string> Core::PostFiles(const CancelPtr& cancel, std::string_view path,
                                    const std::map<std::string, std::string>& fields,
                                    const std::vector<FormFile>& files, const ProgressWriter& progress) {
  Creds c = creds();
  if (c.base_url.empty()) return Error("not connected");
  Result<UploadForm> planned = PlanForm(fields, files);
  if (!planned) return std::move(planned).error();
  const UploadForm& form = *planned;

  http::Request req;
  req.method = "POST";
  req.url = c.base_url + std::string(path);
  // A request that cannot be built goes back as it is, before anything starts.
  if (std::string bad = http::CheckURL(req.url); !bad.empty()) {
    return Error(Sprintf("POST %s: %s", Quote(req.url).c_str(), bad.c_str()));
  }
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + form.boundary},
                 {"Authorization", "Bearer " + c.token}};
  if (std::string lang = Language(); !lang.empty()) req.headers.push_back({"Accept-Language", lang});
  req.length = static_cast<int64_t>(form.length);
  req.max_answer = kAnswerCap;
  CancelPtr child = cancel ? cancel->Child() : CancelSignal::Make();
  req.cancel = child;

  Pipe pipe;
  std::thread writer([&] {
    Status st = WriteForm(
        form, [&pipe](std::string_view bytes) { return pipe.Write(bytes); },
        [&](MultipartWriter& part, size_t i) { return CopyFile(part, form.files[i].path, form.sizes[i], progress); });
    pipe.CloseWrite(st.ok() ? std::nullopt : std::optional<Error>(std::move(st).error()));
  });
  MovingReader body(pipe);
  req.read = [&body](std::span<char> buf) { return body.Read(buf); };

  Result<std::string> result = Error("");
  {
    Watchdog watch(body, upload_stall_limit_, upload_stall_check_, [&child] { child->Cancel(Stalled()); });
    Result<http::Response> r = upload_->Do(req);
    if (!r) {
      result = Wrap(body.n() > 0 ? "upload interrupted" : "cannot reach the server", r.error());
    } else if (r->read_error) {
      result = Wrap("upload interrupted", *r->read_error);
    } else if (r->status < 300) {
      result = RawJSONBody(*r);
    } else {
      result = AnswerError(r->status, r->body);
    }
    pipe.CloseRead(Error("the request ended"));
    writer.join();
    watch.Stop();
  }

  if (!result.ok()) {
    std::optional<Error> cause = child->cause();
    if (cause && cause->is(ErrorKind::stall)) {
      result = Wrap("upload interrupted", *cause);
    } else if (cause) {
      result = Wrap("upload canceled", *cause);
    }
  }
  child->Cancel();
  return result;
}

}  // namespace orvy::core
