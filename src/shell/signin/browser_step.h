// The browser's side of a Google or passkey sign-in: the proof key and state tokens, the
// signal a waiting step ends on, the loopback listener that receives the browser's redirect,
// and the small page the browser shows when its part is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::shell {

enum class StepKind { google, passkey };

// n bytes from the secure random source, as unpadded base64url.
Result<std::string> RandomURLText(size_t n);

// RFC 7636's S256: the verifier is 32 random bytes written as unpadded base64url (43
// characters), the challenge the unpadded base64url of the SHA-256 of the verifier's text.
struct ProofKey {
  std::string verifier;
  std::string challenge;
};
Result<ProofKey> NewProofKey();
std::string ChallengeOf(std::string_view verifier);

// & < > " ' as character references.
std::string EscapeHTML(std::string_view text);
// The whole result page in the interface language ("tr", else English) for its outcome.
std::string BrowserPage(StepKind kind, std::string_view language, bool with_code);

// One running step: its cancel, and the first code the browser brought back (a one-slot
// queue: later offers are dropped). Any thread; mu_ guards both fields.
class StepSignal {
 public:
  void Cancel();
  bool cancelled() const;
  void Offer(std::string code);
  // The first code offered, or nothing once cancelled or past the deadline. A code offered
  // before a cancel still counts.
  std::optional<std::string> Wait(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;  // guards cancelled_, code_
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<std::string> code_;
};

// A one-shot HTTP listener on 127.0.0.1 at a port the system picks: the request for "/" with
// the step's state gets the result page and offers its "code" to the signal; anything else is
// 404. One request per connection, at most 10 s to read its header, at most 16 connections
// at once (when full, the oldest one still waiting for its request is closed to make room).
// It serves on a thread of its own from Open until Shutdown.
class LoopbackListener {
 public:
  struct Options {
    StepKind kind = StepKind::google;
    std::string state;
    std::function<std::string()> language;  // the interface language, read for each page
    std::shared_ptr<StepSignal> signal;
  };
  // A failure to bind is the system's text.
  static Result<std::shared_ptr<LoopbackListener>> Open(Options options);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string redirect() const;
  // Closes the listening socket at once and gives open connections at most 2 s more;
  // returns when the last is done. Idempotent.
  void Shutdown();

  struct Impl;

 private:
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvy::shell
