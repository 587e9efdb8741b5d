/*
 * Pins down which addresses pass as a sign-in page or a handoff page, and which texts pass as
 * pairing codes. Tables pair each input with the verdict it must get, and a mismatch prints the
 * input. The host or domain is mostly passed in as an argument; one test leaves it out, so that
 * the host from the build settings decides.
 */
#include "core/browser_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "core/build_settings.h"

namespace orvy::core {
namespace {

struct Case {
  std::string url;
  bool want;
};

TEST(GooglePage, OnlyTheSignInHostOverHttps) {
  const std::string host = "accounts.google.com";
  // The host must match to the letter: a port, even 443 or an empty one, a user part, even an
  // empty one, and capitals are all refused. Path and query are free.
  const Case cases[] = {
      {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x&state=y", true},
      {"https://accounts.google.com", true},
      {"https://accounts.google.com/", true},
      {"HTTPS://accounts.google.com/x", true},  // the parser reads schemes without case
      {"http://accounts.google.com/x", false},
      {"https://accounts.google.com:443/x", false},
      {"https://accounts.google.com:/x", false},
      {"https://user@accounts.google.com/x", false},
      {"https://@accounts.google.com/x", false},
      {"https://user:pw@accounts.google.com/x", false},
      {"https://ACCOUNTS.GOOGLE.COM/x", false},
      {"https://accounts.google.com.evil.example/x", false},
      {"https://evil.example/accounts.google.com", false},
      {"https://evil.example\\@accounts.google.com/", false},
      {"https://evil.example#@accounts.google.com/", false},
      {"//accounts.google.com/x", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GooglePage(c.url, host), c.want) << c.url;
}

TEST(GooglePage, UsesTheBuildSetting) {
  EXPECT_TRUE(GooglePage("https://" + std::string(kGoogleSignInHost) + "/signin"));
  EXPECT_FALSE(GooglePage("https://" + std::string(kGoogleSignInHost) + ".evil.example/"));
}

TEST(HandoffPage, OnlyPasskeyPagesOfTheServiceDomain) {
  // Twenty characters is the shortest key that passes, and 128 the longest. This one includes '_'
  // and '-', which are allowed, while '+' is not.
  const std::string key20 = "abcdefghij_-KLMNOP09";
  const std::string f = "#passkey=" + key20;
  // Subdomains of any depth, another port and capitals in the host pass; the path must be empty or
  // a single slash. "evilorvy.example" ends with the domain's text but has no dot before it, so it
  // fails.
  const Case cases[] = {
      {"https://orvy.example/" + f, true},
      {"https://orvy.example" + f, true},
      {"https://login.orvy.example/" + f, true},
      {"https://a.b.orvy.example/" + f, true},
      {"https://orvy.example:8443/" + f, true},
      {"https://ORVY.Example/" + f, true},
      {"https://orvy.example/#passkey=" + std::string(128, 'a'), true},
      {"https://orvy.example/#passkey=" + std::string(129, 'a'), false},
      {"https://orvy.example/#passkey=" + key20.substr(1), false},  // 19 characters
      {"https://orvy.example/#passkey=" + key20 + "+", false},
      {"https://orvy.example/#passkey=" + key20 + "&x=1", false},
      {"https://orvy.example/#Passkey=" + key20, false},
      {"https://orvy.example/", false},
      {"https://orvy.example/#", false},
      {"https://orvy.example/?" + f, false},  // an empty query is still a query
      {"https://orvy.example/?a=1" + f, false},
      {"https://orvy.example/path" + f, false},
      {"https://orvy.example//" + f, false},
      {"http://orvy.example/" + f, false},
      {"https://user@orvy.example/" + f, false},
      {"https://@orvy.example/" + f, false},
      {"https://evilorvy.example/" + f, false},
      {"https://orvy.example.evil.example/" + f, false},
      {"https://.orvy.example/" + f, true},
      {"https://[::1]/" + f, false},
      {"orvy.example/" + f, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HandoffPage(c.url, "orvy.example"), c.want) << c.url;

  EXPECT_TRUE(HandoffPage("https://orvy.example/" + f, "ORVY.EXAMPLE"));
  // An empty service domain matches no host; it must not act as a suffix that every host ends
  // with.
  EXPECT_FALSE(HandoffPage("https://orvy.example/" + f, ""));
}

TEST(PairingCode, SixCharactersOfTheUnambiguousAlphabet) {
  // Letters and digits that are easily confused (I, L, O, U, 0, 1) are refused, and so is lower
  // case. The row ending in a line break shows that the whole text must match, not just its first
  // six characters.
  const std::pair<std::string, bool> cases[] = {
      {"ABCDEF", true}, {"23456Z", true}, {"HJKMNP", true}, {"QRSTVW", true}, {"XY9876", true},
      {"ABCDEI", false}, {"ABCDEL", false}, {"ABCDEO", false}, {"ABCDEU", false},
      {"ABCDE0", false}, {"ABCDE1", false}, {"abcdef", false}, {"ABCDE", false},
      {"ABCDEFG", false}, {"ABCDEF\n", false}, {"", false},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(IsPairingCode(code), want) << code;
}

}  // namespace
}  // namespace orvy::core
