#include "core/browser_pages.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/build_settings.h"

namespace orvy::core {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Scheme "https" (the parser's scheme id ignores letter case, as browsers do) and no
// user information: the two conditions every page to open shares.
bool SecureWithoutUser(const boost::urls::url_view& u) {
  return u.scheme_id() == boost::urls::scheme::https && !u.has_userinfo();
}

}  // namespace

bool IsPairingCode(std::string_view code) {
  static const RE2 pattern("^[2-9A-HJKMNP-TV-Z]{6}$");
  return RE2::FullMatch(code, pattern);
}

bool IsPasskeyFragment(std::string_view fragment) {
  static const RE2 pattern("^passkey=[A-Za-z0-9_-]{20,128}$");
  return RE2::FullMatch(fragment, pattern);
}

bool GooglePage(std::string_view url, std::string_view signInHost) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  return SecureWithoutUser(u) && u.encoded_host_and_port() == signInHost;
}

bool GooglePage(std::string_view url) { return GooglePage(url, kGoogleSignInHost); }

bool HandoffPage(std::string_view url, std::string_view rpID) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || rpID.empty()) return false;
  const boost::urls::url_view& u = *parsed;
  // has_query tells a bare "?" (an empty query) from no query at all.
  if (!SecureWithoutUser(u) || u.has_query()) return false;
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return false;

  std::string host = Lower(u.host_name());
  std::string rp = Lower(rpID);
  bool onDomain = host == rp || (host.size() > rp.size() &&
                                 host.compare(host.size() - rp.size(), rp.size(), rp) == 0 &&
                                 host[host.size() - rp.size() - 1] == '.');
  return onDomain && u.has_fragment() && IsPasskeyFragment(u.fragment());
}

}  // namespace orvy::core
