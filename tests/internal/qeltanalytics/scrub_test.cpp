// The scrubber: each rule's edge cases, rules seeing each other's output, light mode,
// values, normalisation, and outside text that must not break it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/qeltanalytics/scrub.h"
#include "internal/qeltanalytics/utf8_check.h"

namespace orvy::qeltanalytics {
namespace {

// Checks the scrubber from short table rows up to runs of 256 KiB. Each row is one input and the
// exact text Scrub must return, run as a test of its own; the tests below cover light mode, JSON
// values, message shapes, URL folding and random UTF-8. Many rows pin down which rule wins when
// several could match, so reordering the rules can break rows of a rule that was not touched. Rows
// are C strings and cannot hold a NUL, which is why the last test builds its strings with explicit
// lengths.
struct Case {
  const char* in;
  const char* full;
};

class ScrubTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScrubTable, FullMode) { EXPECT_EQ(Scrub(GetParam().in), GetParam().full) << GetParam().in; }

INSTANTIATE_TEST_SUITE_P(
    Rules, ScrubTable,
    ::testing::Values(
        // e-mail, "%40" counting as "@", and a non-ASCII byte in the local part
        Case{"mail bob.smith@example.com now", "mail <email> now"}, Case{"a%40b.co", "<email>"},
        Case{"caf\xE9@x.com", "<email>"}, Case{"caf\xC3\xA9@x.com!", "<email>!"},
        // web tokens and authorisation values
        Case{"t eyJhbGciOiJI.eyJzdWIiOiIx.sig", "t <secret>"},
        Case{"Authorization: Bearer abc.def-123 x", "Authorization: Bearer <secret> x"},
        Case{"BASIC dXNlcjpw", "BASIC <secret>"}, Case{"xbearer abc", "xbearer abc"},
        Case{"Bearer ", "Bearer "}, Case{"Bearer  two", "Bearer  two"},
        // credential parameters: a longer name, quotes kept, empty values left
        Case{"q api_key=s3cr3t&x=1", "q api_key=<secret>&x=1"},
        Case{"password=\"hunter 2\" x", "password=\"<secret>\" x"}, Case{"token='abc", "token='<secret>"},
        Case{"key=&a key= b", "key=&a key= b"}, Case{"AUTH=xyz", "AUTH=<secret>"},
        // URLs: query and fragment dropped, ids folded, suffixes and punctuation kept
        Case{"see https://example.com:8080/users/12345/a?q=1#f.", "see https://example.com:8080/users/:id/a."},
        Case{"https://h.io/files/0123456789abcdef.png", "https://h.io/files/:id.png"},
        Case{"https://h.io/p/123:12:5 x", "https://h.io/p/:id:12:5 x"},
        Case{"https://h.io/src/main.go:12", "https://h.io/src/main.go:12"},
        Case{"(https://h.io/a/42)", "(https://h.io/a/:id)"}, Case{"https://h.io?x=1#y", "https://h.io"},
        Case{"https://h.io/a/deadbeefcafe/b", "https://h.io/a/:id/b"},
        Case{"https://h.io/a/123e4567-e89b-12d3-a456-426614174000", "https://h.io/a/:id"},
        // home folders
        Case{"open /Users/alice/Documents/x", "open ~/Documents/x"}, Case{"/users/alice/x", "/users/alice/x"},
        Case{"at C:\\Users\\bob\\AppData\\x", "at ~/AppData\\x"}, Case{"C:\\Users\\bob", "~"},
        Case{"/home/bob", "~"}, Case{"x /home/bob/.config", "x ~/.config"}, Case{"/HOME/bob/", "/HOME/bob/"},
        Case{"~/home/bob/x", "~/home/bob/x"}, Case{"c:/Users/eve/x", "~/x"}, Case{"/home/ x", "/home/ x"},
        // identifiers and network addresses
        Case{"id 123e4567-e89b-12d3-a456-426614174000 end", "id <uuid> end"},
        Case{"from 2001:db8::1 to", "from <ip> to"}, Case{"lo ::1.", "lo <ip>."}, Case{"at fe80::1: x", "at <ip>: x"},
        Case{"::ffff:10.1.2.3", "<ip>"}, Case{"time 12:30:45", "time 12:30:45"}, Case{"xa::b", "xa::b"},
        Case{"host 192.168.1.20 up", "host <ip> up"}, Case{"300.1.1.1", "300.1.1.1"},
        Case{"net 10.0.0.0", "net 10.0.0.0"}, Case{"v1.2.3.4", "v1.2.3.4"}, Case{"1.2.3.4.", "<ip>."},
        Case{"mac 00:1a:2b:3c:4d:5e", "mac <ip>"}, Case{"00-1A-2B-3C-4D-5E;", "<ip>;"},
        Case{"x00:1a:2b:3c:4d:5e", "x00:1a:2b:3c:4d:5e"},
        // bank and card numbers
        Case{"GB82 WEST 1234 5698 7654 32", "<iban>"}, Case{"iban DE89370400440532013000.", "iban <iban>."},
        Case{"DE89 3704 0044 0532 0130 00 and", "<iban> and"},
        Case{"pay 4111 1111 1111 1111", "pay <card>"}, Case{"4111-1111-1111-1111", "<card>"},
        Case{"pay 4111 1111 1111 1112", "pay <phone>"},
        // identity numbers: personal, long form, coordination, organisation; a bad checksum
        Case{"pn 811218-9876 x", "pn <id-number> x"}, Case{"19811218-9876", "<id-number>"},
        Case{"811278-9873", "<id-number>"}, Case{"org 556016-0680", "org <id-number>"},
        Case{"811218+9876", "<id-number>"}, Case{"811218-9875", "<phone>"},
        // phone numbers and their date stop
        Case{"call +46 70 123 45 67", "call <phone>"}, Case{"12345678", "12345678"}, Case{"+12345678", "<phone>"},
        Case{"(070) 123-4567", "<phone>"}, Case{"ref 1234 5678 2024-05-06 ok", "ref <phone> 2024-05-06 ok"},
        Case{"on 2024-05-06 12:00", "on 2024-05-06 12:00"}, Case{"v2 12345678", "v2 12345678"},
        // long hex, tokens and long numbers
        Case{"sha 0123456789abcdef0123456789abcdef", "sha <blob>"},
        Case{"tok dGhpcyBpcyBhIHNlY3JldCB0b2tlbiB2YWx1ZQ== x", "tok <blob> x"},
        Case{"AbCdEfGh12345678AbCdEfGh12345678+0x1f", "<blob>+0x1f"},
        Case{"sid=Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZg", "sid=<blob>"},
        Case{"dGhpcyBpcyBhIHNlY3JldCB0b2tlbiB2YWx1ZQ==", "<blob>"},
        Case{"ThisIsAVeryLongIdentifierName1234", "ThisIsAVeryLongIdentifierName1234"},
        Case{"order 1234567890", "order <number>"},
        // rules see each other's output
        Case{"https://h.io/u/bob@x.com/1", "https://h.io/u/<email>/:id"},
        Case{"<email> <ip> <secret>", "<email> <ip> <secret>"}, Case{"", ""}));

TEST(Scrub, LightModeKeepsEmailsUUIDsPhonesAndLongNumbers) {
  const std::string in =
      "bob@x.com +46 70 123 45 67 123e4567-e89b-12d3-a456-426614174000 1234567890 Bearer abc 10.1.2.3";
  // Secrets and network addresses go in light mode too. The kept UUID must also not be caught by
  // the rule for long hex.
  EXPECT_EQ(ScrubAs(in, true),
            "bob@x.com +46 70 123 45 67 123e4567-e89b-12d3-a456-426614174000 1234567890 Bearer <secret> <ip>");
  EXPECT_EQ(ScrubAs(in, false), "<email> <phone> <uuid> <number> Bearer <secret> <ip>");
}

TEST(Scrub, ScrubAllScrubsKeysAndValuesAndCollapsesKeysThatScrubAlike) {
  OrderedJson in = OrderedJson::parse(
      R"({"bob@x.com": 1, "alice@y.com": 2, "n": ["192.168.0.1", 5, true, null, {"k": "+12345678"}]})");
  OrderedJson out = ScrubAll(in, false);
  // Both addresses become the same key, so the later value, 2, wins in the place of the first.
  // Nested arrays and objects are walked, and numbers, booleans and null pass through unchanged.
  // The text can be compared because OrderedJson keeps insertion order.
  EXPECT_EQ(out.dump(), R"({"<email>":2,"n":["<ip>",5,true,null,{"k":"<phone>"}]})");
  // Light mode leaves the addresses as they are, so the two keys stay apart and the first keeps
  // its 1.
  EXPECT_EQ(ScrubAll(in, true)["bob@x.com"], 1);
  EXPECT_EQ(ScrubAll(OrderedJson(2.5), false), OrderedJson(2.5));
}

TEST(Scrub, NormalizeGivesMessagesDifferingInNumbersStringsHexAndSpacingOneShape) {
  std::string a = Normalize("  Failed to open \"a.txt\" after 3 tries at 0x7ffe  with 'x'\n");
  // The escaped quote does not end the string, so b \" c becomes a single <str>. The hex value
  // must be matched before plain numbers, or its leading 0 would be taken as <n>.
  std::string b = Normalize("Failed   to open \"b \\\" c\" after 12 tries at 0xDEAD with 'yy'");
  EXPECT_EQ(a, "Failed to open <str> after <n> tries at <hex> with <str>");
  EXPECT_EQ(a, b);
  EXPECT_EQ(Normalize("it's x"), "it's x");  // a lone quote inside a word is no string
  EXPECT_EQ(Normalize(" \t "), "");
}

TEST(Scrub, FoldURLKeepsSchemeHostAndPort) {
  EXPECT_EQ(FoldURL("https://h.io:443", 8), "https://h.io:443");
  EXPECT_EQ(FoldURL("https://h.io/", 8), "https://h.io/");
  EXPECT_EQ(FoldURL("https://h.io/a//b/", 8), "https://h.io/a//b/");
}

TEST(Scrub, IdPredicates) {
  EXPECT_TRUE(PureID("123"));
  // Hex needs enough length but no digit: seven characters are too few and nine are enough. Other
  // letters pass at 16 characters with a digit among them, and an underscore rules the text out.
  EXPECT_TRUE(PureID("deadbeef0"));
  EXPECT_FALSE(PureID("deadbee"));
  EXPECT_TRUE(PureID("abcdefghijklmno1"));
  EXPECT_FALSE(PureID("abcdefghijklmn_1"));
}


TEST(Scrub, ValidUtf8InGivesValidUtf8Out) {
  using testing::ValidUtf8;
  // Multi-byte characters are mixed with fragments that set off the rules, so a match that begins
  // or ends inside a character would show up as invalid output.
  const char* pieces[] = {"é",  "日本", "🙂", "@",  "%40", ".com", ".", "a",  "Z", "1", "4111", " ", "-", "+",
                          ":",  "/",   "=",  "https://", "/Users/", "/home/", "Bearer ", "key=", "'", "\"", "0x"};
  // The fixed seed gives the same inputs on each run, so a failure can be repeated. Lengths run
  // from 0 to 23 pieces, which includes the empty string.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) in += pieces[rng() % std::size(pieces)];
    for (bool light : {false, true}) {
      std::string out = ScrubAs(in, light);
      ASSERT_TRUE(ValidUtf8(out)) << in << " -> " << out;
    }
    ASSERT_TRUE(ValidUtf8(Normalize(in))) << in;
  }
}

TEST(Scrub, LongRunsInvalidBytesAndNulsAreScrubbedWhole) {
  // A digit run is hex too, and the hex rule comes first.
  std::string digits(256 * 1024, '7');
  EXPECT_EQ(Scrub(digits), "<blob>");
  // Light mode keeps long numbers, but the hex rule still runs there, so this run is replaced in
  // both modes.
  EXPECT_EQ(ScrubAs(digits, true), "<blob>");
  std::string token;
  while (token.size() < 256 * 1024) token += "a1";
  EXPECT_EQ(Scrub(token), "<blob>");
  // The local part of the address reaches back over the invalid bytes and the b, and stops at the
  // NUL. The two stray bytes that belong to no match come out unchanged.
  const char odd[] = "a\0b\xff\xfe@x.com \x80\x80 1.2.3.4";
  const char want[] = "a\0<email> \x80\x80 <ip>";
  // The length is given because a plain C string would end at the inner NUL; the minus 1 leaves
  // out only the closing one.
  EXPECT_EQ(Scrub(std::string(odd, sizeof odd - 1)), std::string(want, sizeof want - 1));
  std::string spaced;
  while (spaced.size() < 256 * 1024) spaced += "1 ";
  // The match runs from the first digit to the last, however long, so only the final space is
  // left.
  EXPECT_EQ(Scrub(spaced), "<phone> ");
}

}  // namespace
}  // namespace orvy::qeltanalytics
