// The tokens of a browser step and the page the browser shows at its end.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "common/base64.h"
#include "shell/signin/browser_step.h"

namespace orvy::shell {

Result<std::string> RandomURLText(size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes returns 1 only on success, and any other result must end in an error, since the
  // buffer would not hold random bytes. It takes an int, so n must fit in one.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Error("the secure random source failed");
  }
  return Base64URLEncode(bytes);
}

std::string ChallengeOf(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  // The raw digest is encoded, not its hex form: 32 bytes are 256 bits, at 6 bits a character 43
  // characters.
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<ProofKey> NewProofKey() {
  Result<std::string> verifier = RandomURLText(32);
  if (!verifier.ok()) return verifier.error();
  // Computed before the verifier is moved from. Inside the braces below it would run after the
  // move, as braced initialisers are evaluated left to right.
  std::string challenge = ChallengeOf(*verifier);
  return ProofKey{std::move(*verifier), std::move(challenge)};
}

// One pass over the input, so the ampersand of a reference just written is not escaped again. The
// bytes of multi-byte UTF-8 characters are above 0x7F, match no case and pass through unchanged.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

namespace {

// Plain text, not HTML: BrowserPage escapes both fields.
struct PageText {
  const char* title;
  const char* line;
};

// [kind][language: en, tr][outcome: with a code, without]
constexpr PageText kTexts[2][2][2] = {
    {{{"Back to Orvy", "Google\u2019s part is done. Go back to Orvy to carry on; you can close this tab."},
      {"Sign-in cancelled", "Nothing was shared with Orvy. Go back to Orvy to try again; you can close this tab."}},
     {{"Orvy\u2019a d\u00f6n",
       "Google\u2019daki ad\u0131m tamam. Devam etmek i\u00e7in Orvy\u2019a d\u00f6n; bu sekmeyi kapatabilirsin."},
      {"Giri\u015f iptal edildi",
       "Orvy\u2019la hi\u00e7bir \u015fey payla\u015f\u0131lmad\u0131. Yeniden denemek i\u00e7in Orvy\u2019a d\u00f6n; "
       "bu sekmeyi kapatabilirsin."}}},
    {{{"Back to Orvy", "Your passkey\u2019s part is done. Go back to Orvy to carry on; you can close this tab."},
      {"Nothing changed", "The passkey step was cancelled. Go back to Orvy to try again; you can close this tab."}},
     {{"Orvy\u2019a d\u00f6n",
       "Ge\u00e7i\u015f anahtar\u0131ndaki ad\u0131m tamam. Devam etmek i\u00e7in Orvy\u2019a d\u00f6n; bu sekmeyi "
       "kapatabilirsin."},
      {"Hi\u00e7bir \u015fey de\u011fi\u015fmedi",
       "Ge\u00e7i\u015f anahtar\u0131 ad\u0131m\u0131 iptal edildi. Yeniden denemek i\u00e7in Orvy\u2019a d\u00f6n; bu "
       "sekmeyi kapatabilirsin."}}},
};

// One template for both kinds; {lang}, {title} (twice) and {line} are filled escaped.
constexpr std::string_view kTemplate = R"(<!doctype html>
<html lang="{lang}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #F4EEE6; color: #1F1712; font: 16px/1.5 'Avenir Next', 'Segoe UI', system-ui, sans-serif; }
main { max-width: 380px; margin: 24px; padding: 28px 32px; background: #FCF9F5; border: 1px solid #E2D7C9; border-radius: 14px; box-shadow: 0 18px 36px -20px rgba(60, 35, 15, 0.2); }
h1 { margin: 0 0 8px; font-size: 24px; letter-spacing: -0.02em; color: #1F1712; }
p { margin: 0; color: #5F5248; }
</style>
</head>
<body>
<main>
<h1>{title}</h1>
<p>{line}</p>
</main>
</body>
</html>
)";

}  // namespace

std::string BrowserPage(StepKind kind, std::string_view language, bool with_code) {
  // An exact match: "tr-TR" gets the English page.
  const bool tr = language == "tr";
  // The booleans index as 0 or 1, so the order of kTexts matters: a passkey step in "tr" without a
  // code reads [1][1][1], the last entry. A kind other than passkey lands in the first half.
  const PageText& t = kTexts[kind == StepKind::passkey][tr][!with_code];
  const std::pair<std::string_view, std::string> values[] = {
      {"{lang}", tr ? "tr" : "en"}, {"{title}", EscapeHTML(t.title)}, {"{line}", EscapeHTML(t.line)}};
  std::string out;
  std::string_view rest = kTemplate;
  // A single walk through the template. Filled values go to out and are not scanned again, so a
  // brace inside one could not be taken for a placeholder.
  while (!rest.empty()) {
    size_t open = rest.find('{');
    size_t match = std::string_view::npos;
    // The test of open comes first because substr would throw when no brace is left.
    for (size_t i = 0; open != std::string_view::npos && i < std::size(values); ++i) {
      if (rest.substr(open).starts_with(values[i].first)) match = i;
    }
    if (match == std::string_view::npos) {
      // CSS braces and the text after the last value.
      size_t upto = open == std::string_view::npos ? rest.size() : open + 1;
      out += rest.substr(0, upto);
      rest.remove_prefix(upto);
      continue;
    }
    out += rest.substr(0, open);
    out += values[match].second;
    // Skips the text before the placeholder and the placeholder itself: with {title} found at 9, 9
    // + 7 = 16 characters.
    rest.remove_prefix(open + values[match].first.size());
  }
  return out;
}

// ---- StepSignal

void StepSignal::Cancel() {
  {
    // Set under the lock so that Wait cannot miss the change between its check and its sleep.
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool StepSignal::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void StepSignal::Offer(std::string code) {
  {
    std::lock_guard lock(mu_);
    // An empty code fills the slot too: the listener offers one when the redirect carries no code,
    // and Wait then returns an empty text, distinct from the nothing of a cancel.
    if (code_) return;
    code_ = std::move(code);
  }
  cv_.notify_all();
}

std::optional<std::string> StepSignal::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping and after each wake, so a code offered earlier returns
  // at once and a spurious wake goes back to sleep.
  cv_.wait_until(lock, deadline, [&] { return code_.has_value() || cancelled_; });
  // A copy: the code stays in the slot, so a later Wait gets it again and later offers are still
  // dropped.
  return code_;
}

}  // namespace orvy::shell
