// PostFiles: a multipart upload streamed from disk. The HTTP client pulls the body as
// it sends: each file's bytes are read straight into its buffer, so the progress writer
// sees file bytes as they go to the transport, nothing is copied twice, and memory
// stays flat for any size. The upload ends when no byte moved for a while.
#include "common/text.h"
#include "core/answer.h"
#include "core/core.h"
#include "core/upload_form.h"

namespace orvy::core {

namespace {

Error Stalled() { return Error("nothing went out for a while", ErrorKind::stall); }

// The upload's texts around what ended it; `sent` tells whether body bytes went out.
Error UploadError(const Error& cause, bool sent, const CancelPtr& cancel) {
  if (cancel && cancel->canceled()) return Wrap("upload canceled", cancel->cause().value_or(cause));
  if (cause.is(ErrorKind::stall)) return Wrap("upload interrupted", Stalled());
  return Wrap(sent ? "upload interrupted" : "cannot reach the server", cause);
}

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
  req.cancel = cancel;
  req.stall_limit = upload_stall_limit_;

  FormReader body(form, progress);
  req.read = [&body](std::span<char> buf) { return body.Read(buf); };
  Result<http::Response> r = streaming_->Do(req);
  if (!r) return UploadError(r.error(), body.taken() > 0, cancel);
  if (r->read_error) return UploadError(*r->read_error, true, cancel);
  if (r->status < 300) return RawJSONBody(*r);
  return AnswerError(r->status, r->body);
}

}  // namespace orvy::core
