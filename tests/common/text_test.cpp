/*
 * Checks the text helpers against tables of raw bytes: quoting, trimming, hex, formatting, and
 * cutting or repairing UTF-8. Much of it concerns the line between valid characters and stray
 * bytes, which are handled one byte at a time.
 */
#include "common/text.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace orvy {
namespace {

TEST(Quote, MatchesTheSystemsQuotedForm) {
  struct Case {
    std::string in, want;
  };
  // The row with a NUL gives its length, 5, because a string built from the bare literal would end
  // at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"staging", R"("staging")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays as is
      {"\xff\xfe", R"("\xff\xfe")"},                                  // not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                          // surrogate
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xe2\x80\x8bzw", R"("\u200bzw")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xe2\x82", R"("\xe2\x82")"},                   // cut sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    // Escape must give the same text as Quote without the surrounding quotes.
    EXPECT_EQ('"' + Escape(c.in) + '"', c.want) << c.in;
  }
}

// White space is judged by whole characters, and the space inside "a b" stays.
TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},           // NBSP, ideographic space
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not white space
      {"\xe2\x80\x83", ""},                    // em space alone
      {"   ", ""},
      {"\xff ", "\xff"},                       // invalid bytes stay
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(HexLower(""), "");
  // Without the length 4 the string would be empty, as its first byte is NUL.
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

// 5000 characters and the "!" make 5001, so a long result must not be cut to a fixed size.
TEST(Sprintf, FormatsLongTexts) {
  std::string long_text(5000, 'x');
  EXPECT_EQ(Sprintf("%s!", long_text.c_str()).size(), 5001u);
  EXPECT_EQ(Sprintf("server error (%d)", 502), "server error (502)");
}

// In "aéb" characters start at bytes 0, 1 and 3. A limit of 2 falls inside é and goes back to 1,
// while 3 keeps é whole. A limit beyond the end returns the whole text.
TEST(CutUTF8, CutsAtTheLastBoundaryAtOrBeforeN) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  // The literals are split before "b" because a hex escape would take it in as another digit.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xc3\xa9" "b", 2, "a"},                   // é would be cut in half
      {"a\xc3\xa9" "b", 3, "a\xc3\xa9"},
      {"\xe2\x80\x94x", 2, ""},                // an em dash is three bytes
      {"\xf0\x9f\x8e\xa7z", 3, ""},           // four bytes
      {"\xf0\x9f\x8e\xa7z", 4, "\xf0\x9f\x8e\xa7"},
      {"\xff\xfe\xfd", 2, "\xff\xfe"},        // stray bytes are one each
  };
  for (const Case& c : cases) EXPECT_EQ(CutUTF8(c.in, c.n), c.want) << c.in << " " << c.n;
  // 254 letters and a two-byte é are 256 bytes. The limit of 255 would halve the é, so 254 are
  // left.
  std::string name(254, 'x');
  name += "\xc3\xa9";
  EXPECT_EQ(CutUTF8(name, 255).size(), 254u);
}

TEST(ValidUTF8, ReplacesEachBadByteAndKeepsTheRest) {
  // U+FFFD, the replacement character, in UTF-8. One stands for each bad byte, so the three bytes
  // of a surrogate become three of them.
  const std::string kBad = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa7", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa7"},
      {"caf\xe9", "caf" + kBad},                       // Latin-1
      {"a\xc3", "a" + kBad},                           // cut in half
      {"\xc0\xaf", kBad + kBad},                        // overlong
      {"\xed\xa0\x80", kBad + kBad + kBad},             // a surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a character
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace orvy
