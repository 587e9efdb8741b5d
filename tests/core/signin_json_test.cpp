/*
 * Checks the JSON that the sign-in code exchanges with the service, the page and the handoff. One
 * half reads answers and has to cope with text that is not JSON or has the wrong shape; the other
 * half builds request bodies. Readers report bad input as false, an empty optional or a failed
 * result, and the tests pin which one applies.
 */
#include "core/signin_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvy::core {
namespace {

TEST(SigninJSON, SecondStepOwed) {
  // A second step is owed only if the ticket is a non-empty string. The empty ticket next to a
  // token shows that the mere presence of two_factor is not enough.
  const std::pair<std::string, bool> cases[] = {
      {R"({"two_factor":{"ticket":"t1","methods":["totp"]}})", true},
      {R"({"two_factor":{"ticket":""},"token":"x"})", false},
      {R"({"two_factor":{}})", false},
      {R"({"two_factor":true})", false},
      {R"({"two_factor":{"ticket":5}})", false},
      {R"({"token":"x"})", false},
      {"null", false},
      {"not json", false},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(SecondStepOwed(answer), want) << answer;
}

// An empty token is treated like a missing one, so a caller that gets a value can use it.
TEST(SigninJSON, TokenOf) {
  EXPECT_EQ(TokenOf(R"({"token":"abc","user":{}})"), "abc");
  EXPECT_EQ(TokenOf(R"({"token":""})"), std::nullopt);
  EXPECT_EQ(TokenOf(R"({"token":1})"), std::nullopt);
  EXPECT_EQ(TokenOf(R"({"pending":"p"})"), std::nullopt);
  EXPECT_EQ(TokenOf("[]"), std::nullopt);
  EXPECT_EQ(TokenOf("<html>"), std::nullopt);
}

TEST(SigninJSON, ProofChallenge) {
  auto c = DecodeProofChallenge(R"({"challenge":"abc","bits":20})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->challenge, "abc");
  EXPECT_EQ(c->bits, 20);
  // Missing bits read as 0 and negative ones pass through, so judging the range is left to the
  // caller.
  EXPECT_EQ(DecodeProofChallenge(R"({})")->bits, 0);
  EXPECT_EQ(DecodeProofChallenge(R"({"bits":-4})")->bits, -4);
  // The number is 2^64 - 1, which does not fit a signed 64-bit integer. It is held at the maximum,
  // 2^63 - 1, instead of wrapping round to -1.
  EXPECT_EQ(DecodeProofChallenge(R"({"bits":18446744073709551615})")->bits, INT64_MAX);
  for (std::string bad : {"<html>", "[1]", R"({"bits":"8"})", R"({"bits":8.5})", R"({"challenge":7})"}) {
    EXPECT_FALSE(DecodeProofChallenge(bad).ok()) << bad;
  }
}

TEST(SigninJSON, SignupBodyAndProof) {
  Signup s{"ann", "Ann", "pw", "a@example.com", "2000-01-02", "3", true};
  // ordered_json keeps the order of insertion, so comparing the dumped text also fixes the order
  // of the fields.
  nlohmann::ordered_json body = SignupBody(s, "Device X", std::nullopt);
  EXPECT_EQ(body.dump(),
            R"({"username":"ann","display_name":"Ann","password":"pw","email":"a@example.com",)"
            R"("birth_date":"2000-01-02","terms_version":"3","device_name":"Device X","name_only":true})");
  body = SignupBody(s, "d", Proof{"ch", "42"});
  EXPECT_EQ(body["proof"].dump(), R"({"challenge":"ch","nonce":"42"})");

  // The same Signup is used on purpose: its password and nameOnly are set, yet neither may appear
  // in the Google body.
  nlohmann::ordered_json google = GoogleRegisterBody("pend", "inv", s, "d");
  EXPECT_FALSE(google.contains("password"));
  EXPECT_FALSE(google.contains("name_only"));
  EXPECT_FALSE(google.contains("proof"));
  EXPECT_EQ(google["pending"], "pend");
  EXPECT_EQ(google["invite"], "inv");
}

// Missing fields keep their defaults and unknown ones are ignored, but a known field of the wrong
// type fails the whole decode.
TEST(SigninJSON, DecodeSignupFromThePage) {
  auto s = DecodeSignup(R"({"username":"ann","display_name":"Ann","name_only":true,"extra":1})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->username, "ann");
  EXPECT_TRUE(s->nameOnly);
  EXPECT_EQ(s->password, "");
  for (std::string bad : {"[]", R"({"username":1})", R"({"name_only":"yes"})", "{"}) {
    EXPECT_FALSE(DecodeSignup(bad).ok()) << bad;
  }
  auto g = DecodeGoogleCode(R"({"client":"desktop","code":"c","code_verifier":"v","redirect_uri":"http://127.0.0.1:1/cb"})");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->codeVerifier, "v");
  EXPECT_EQ(g->redirectURI, "http://127.0.0.1:1/cb");
}

TEST(SigninJSON, DecodeHandoff) {
  auto h = DecodeHandoff(R"({"url":"https://x.example/","pairing":"ABCDEF","more":1})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->url, "https://x.example/");
  EXPECT_EQ(h->pairing, "ABCDEF");
  // An object without a url still decodes, so a caller has to check for an empty url as well as
  // for an empty optional.
  EXPECT_EQ(DecodeHandoff("{}")->url, "");
  EXPECT_FALSE(DecodeHandoff(R"({"url":1})").has_value());
  EXPECT_FALSE(DecodeHandoff("[]").has_value());
  EXPECT_FALSE(DecodeHandoff("null").has_value());
}

// "ticket" is in both lists: the later value "page" replaces "t", but the key keeps its first
// place in the output.
TEST(SigninJSON, MapBodyLetsTheGivenFieldsWin) {
  auto body = MapBody({{"ticket", "t"}, {"device_name", "d"}}, {{"code", "123456"}, {"ticket", "page"}});
  EXPECT_EQ(body.dump(), R"({"ticket":"page","device_name":"d","code":"123456"})");
}

}  // namespace
}  // namespace orvy::core
