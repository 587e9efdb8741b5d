// Canned answers of the fake chat service, for the faults a client must survive.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "fake_service/fake_service.h"

namespace orvy::fake {

// A JSON answer with "Content-Type: application/json".
Response Json(int status, std::string body);
// The service's error object {"code", "message", "retry_after_ms" when not 0}.
Response ApiError(int status, std::string code, std::string message, int64_t retry_after_ms = 0);
// An HTML page, as a proxy in front of the service answers when the service is down.
Response Html(int status);
// A JSON text answer of exactly `size` bytes: one string of "a"s.
Response HugeJson(size_t size);
// No answer: after the request was read the connection is reset (RST), or closed
// (FIN: readThenClose).
Response Reset();
Response ReadThenClose();
// The answer's head and half its body arrive, then the connection closes.
Response CutShort(Response r);
// The same answer, later.
Response Delayed(std::chrono::milliseconds delay, Response r);
// The same answer, its body `piece` bytes at a time, `gap` apart.
Response Trickled(size_t piece, std::chrono::milliseconds gap, Response r);
// The same, its first piece at once with the head: only the later pieces wait.
Response TrickledAfterFirst(size_t piece, std::chrono::milliseconds gap, Response r);

}  // namespace orvy::fake
