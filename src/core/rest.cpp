// The REST family: one JSON request, the in-memory multipart post, the raw GET and the
// raw PUT. They share the answer rule (answer.h) and differ in the headers they send,
// in what a missing answer or a failed read gives, and in what a success returns.
#include "common/base64.h"
#include "common/text.h"
#include "core/answer.h"
#include "core/core.h"
#include "core/escape.h"
#include "core/json.h"
#include "core/multipart.h"

namespace orvy::core {

namespace {

Error NotConnected() { return Error("not connected"); }

// No answer arrived: the service could not be reached. A request that could not even
// be built (a malformed URL) is not that, and goes back as it is.
Error NoAnswer(const Error& e) {
  if (e.is(ErrorKind::network)) return Wrap("cannot reach the server", e);
  return e;
}

http::Header Bearer(const std::string& token) { return {"Authorization", "Bearer " + token}; }

}  // namespace

Result<std::string> Core::doJSON(std::string_view method, const std::string& url, const std::string& token,
                                 const Json* body) {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.max_answer = kAnswerCap;
  if (body) {
    req.body = Dump(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!token.empty()) req.headers.push_back(Bearer(token));
  if (std::string lang = Language(); !lang.empty()) req.headers.push_back({"Accept-Language", lang});

  Result<http::Response> r = http_->Do(req);
  if (!r) return NoAnswer(r.error());
  const http::Response& answer = *r;
  if (answer.read_error) return *answer.read_error;
  if (answer.status < 300) return JSONBody(answer);
  return AnswerError(answer.status, answer.body);
}

Result<std::string> Core::REST(std::string_view method, std::string_view path) {
  Creds c = creds();
  if (c.base_url.empty()) return NotConnected();
  return doJSON(method, c.base_url + std::string(path), c.token, nullptr);
}

Result<std::string> Core::REST(std::string_view method, std::string_view path, const Json& body) {
  Creds c = creds();
  if (c.base_url.empty()) return NotConnected();
  return doJSON(method, c.base_url + std::string(path), c.token, &body);
}

Result<std::string> Core::PostMultipart(std::string_view path, const std::map<std::string, std::string>& fields,
                                        const std::vector<FilePart>& parts) {
  Creds c = creds();
  if (c.base_url.empty()) return NotConnected();

  std::string form;
  MultipartWriter w(
      [&form](std::string_view bytes) {
        form.append(bytes);
        return Ok();
      },
      NewBoundary());
  for (const auto& [name, value] : fields) ORVY_TRY(w.Field(name, value));
  for (const FilePart& p : parts) {
    Result<std::string> bytes = Base64Decode(p.b64);
    if (!bytes) return Wrap("attachment " + p.name, bytes.error());
    ORVY_TRY(w.BeginFile(p.field.empty() ? "files" : p.field, p.name, p.mime));
    ORVY_TRY(w.Write(*bytes));
  }
  ORVY_TRY(w.Close());

  http::Request req;
  req.method = "POST";
  req.url = c.base_url + std::string(path);
  req.headers = {{"Content-Type", w.ContentType()}, Bearer(c.token)};
  req.body = std::move(form);
  req.max_answer = kAnswerCap;
  Result<http::Response> r = http_->Do(req);
  if (!r) return NoAnswer(r.error());
  // A failed read is not reported: what was read counts.
  if (r->status < 300) return RawJSONBody(*r);
  return AnswerError(r->status, r->body);
}

Result<std::optional<std::string>> Core::Fetch(std::string_view path) {
  Creds c = creds();
  if (c.base_url.empty()) return NotConnected();
  http::Request req;
  req.url = c.base_url + std::string(path);
  req.headers = {Bearer(c.token)};
  req.max_answer = kAnswerCap;
  Result<http::Response> r = http_->Do(req);
  if (!r) return NoAnswer(r.error());
  const http::Response& answer = *r;
  if (answer.status == 404) return std::optional<std::string>();
  if (answer.read_error) return *answer.read_error;
  if (answer.status >= 300) return AnswerError(answer.status, answer.body);
  // A cut file is not the file.
  if (answer.cut) return UnexpectedAnswer();
  return std::optional<std::string>(answer.body);
}

Result<std::string> Core::UploadBody(std::string_view path, std::string bytes) {
  Creds c = creds();
  if (c.base_url.empty()) return NotConnected();
  http::Request req;
  req.method = "PUT";
  req.url = c.base_url + std::string(path);
  req.headers = {Bearer(c.token)};
  req.body = std::move(bytes);
  req.max_answer = kAnswerCap;
  Result<http::Response> r = http_->Do(req);
  if (!r) return std::move(r).error();  // the client's own error, as it is
  // A failed read is not reported: what was read counts.
  if (r->status < 300) return RawJSONBody(*r);
  return AnswerError(r->status, r->body);
}

Result<std::string> Core::SetBirthDate(std::string_view birth_date, std::string_view password) {
  return REST("PUT", "/api/v1/account/birth-date", Json{{"birth_date", birth_date}, {"password", password}});
}

Status Core::SetChannelStatus(std::string_view channel_id, std::string_view status) {
  Result<std::string> r =
      REST("PUT", "/api/v1/channels/" + EscapePathSegment(channel_id) + "/status", Json{{"status", status}});
  if (!r) return std::move(r).error();
  return Ok();
}

}  // namespace orvy::core
