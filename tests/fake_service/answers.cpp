/*
 * Builds the Response values with which a test tells the fake service what to answer. Some
 * functions make a whole answer, while others take one and change how it is delivered, so they
 * nest: Delayed(delay, CutShort(Json(200, body))) is late and also cut. Nothing is sent or waited
 * for here; the functions just fill in fields.
 */
#include "fake_service/answers.h"

namespace orvy::fake {

namespace {

// The JSON text of s (the service's messages are plain, but tests pass anything).
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Response Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Response ApiError(int status, std::string code, std::string message, int64_t retry_after_ms) {
  std::string body = "{\"code\":" + Quoted(code) + ",\"message\":" + Quoted(message);
  if (retry_after_ms != 0) body += ",\"retry_after_ms\":" + std::to_string(retry_after_ms);
  return Json(status, body + "}");
}

Response Html(int status) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/html"}};
  r.body = "<html><head><title>" + std::to_string(status) +
           "</title></head><body><h1>Bad Gateway</h1><p>The upstream did not answer.</p></body></html>\n";
  return r;
}

Response HugeJson(size_t size) {
  // Two bytes are the least that can hold both quotes, so a size of 0 or 1 gives an empty JSON
  // string. A size of 5 gives three letters between quotes.
  std::string body(size < 2 ? 2 : size, 'a');
  body.front() = '"';
  body.back() = '"';
  return Json(200, std::move(body));
}

Response Reset() {
  Response r;
  r.kind = Response::Kind::reset;
  return r;
}

Response ReadThenClose() {
  Response r;
  r.kind = Response::Kind::close;
  return r;
}

Response CutShort(Response r) {
  r.kind = Response::Kind::cut;
  return r;
}

Response Delayed(std::chrono::milliseconds delay, Response r) {
  r.delay = delay;
  return r;
}

Response Trickled(size_t piece, std::chrono::milliseconds gap, Response r) {
  r.trickle = piece;
  r.trickle_gap = gap;
  return r;
}

Response TrickledAfterFirst(size_t piece, std::chrono::milliseconds gap, Response r) {
  // Sets the pace first and then adds the flag, so r keeps its status, headers, body and kind.
  r = Trickled(piece, gap, std::move(r));
  r.trickle_first_at_once = true;
  return r;
}

}  // namespace orvy::fake
