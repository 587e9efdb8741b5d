// Stack frames and fingerprints: symbols of real demangled names, frames of the
// application, crash texts read back, and the fingerprint's stability.
#include <gtest/gtest.h>

#include "internal/qeltanalytics/frames.h"

namespace orvy::qeltanalytics {
namespace {

// Checks how a demangled C++ name is split into package and symbol, how frames are built from
// names, how a crash text is read back, and how a fingerprint is hashed. The split comes first
// because the rest leans on it: a frame's module is the package half, and the fingerprint lines
// below are put together from both halves. Names go through a parameterized table, so a new
// spelling needs only a new row, while frames, crash texts and fingerprints have tests of their
// own. The tests share no state beyond constants.
struct SymbolCase {
  const char* name;
  const char* package;
  const char* symbol;
};

class SymbolTable : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(SymbolTable, SplitsAndCleans) {
  auto [package, symbol] = GoSymbol(GetParam().name);
  EXPECT_EQ(package, GetParam().package) << GetParam().name;
  EXPECT_EQ(symbol, GetParam().symbol) << GetParam().name;
}

// Return types, parameter lists, template arguments, ABI tags and clone suffixes are cut, and a
// lambda keeps its place but loses its number: "{lambda(int)#3}" becomes "{lambda}". Template
// arguments do not decide the package, so the std::_Function_handler row stays in "std" although
// it mentions orvy::shell. A name that is still mangled, or whose brackets do not balance, comes
// back whole as the symbol with an empty package.
INSTANTIATE_TEST_SUITE_P(
    Names, SymbolTable,
    ::testing::Values(
        SymbolCase{"orvy::shell::CallHelper()", "orvy::shell", "CallHelper"},
        SymbolCase{"orvy::shell::(anonymous namespace)::Helper()", "orvy::shell::(anonymous namespace)", "Helper"},
        SymbolCase{"orvy::shell::App::Run(int)", "orvy::shell", "App::Run"},
        SymbolCase{"int orvy::shell::App::Get<int>(std::__cxx11::basic_string<char, std::char_traits<char>, "
                   "std::allocator<char> > const&) const",
                   "orvy::shell", "App::Get"},
        SymbolCase{"orvy::shell::App::Run(int)::{lambda(int)#3}::operator()(int) const", "orvy::shell",
                   "App::Run::{lambda}::operator()"},
        SymbolCase{"orvy::shell::App::Run(int) [clone .cold]", "orvy::shell", "App::Run"},
        SymbolCase{"orvy::core::Parse[abi:cxx11](std::basic_string_view<char, std::char_traits<char> >)", "orvy::core",
                   "Parse"},
        SymbolCase{"_ZN4orvy5shell3App3RunEi.isra.0", "", "_ZN4orvy5shell3App3RunEi.isra.0"},
        SymbolCase{"orvy::media::Mix(float*) [clone .constprop.2] [clone .isra.1]", "orvy::media", "Mix"},
        SymbolCase{"std::_Function_handler<int (int), orvy::shell::App::Run(int)::{lambda(int)#3}>::_M_invoke("
                   "std::_Any_data const&, int&&)",
                   "std", "_Function_handler::_M_invoke"},
        SymbolCase{"main", "", "main"}, SymbolCase{"", "", ""}, SymbolCase{"::((<<)))>>", "", "::((<<)))>>"}));

// The match is on whole namespace names, not on leading characters: "orvy::qeltanalyticsx" is a
// different namespace from the client's and counts as application code, and "orvyx" is not "orvy".
TEST(Frames, InAppIsTheApplicationsNamespaceButNeverTheClientsOwn) {
  EXPECT_TRUE(MakeFrame("orvy::shell::App::Run(int)", "app.cpp", 3).in_app);
  EXPECT_TRUE(MakeFrame("orvy::Start()", "", 0).in_app);
  EXPECT_FALSE(MakeFrame("orvy::qeltanalytics::Client::Report()", "", 0).in_app);
  EXPECT_FALSE(MakeFrame("orvy::qeltanalytics::x::F()", "", 0).in_app);
  EXPECT_TRUE(MakeFrame("orvy::qeltanalyticsx::F()", "", 0).in_app);
  EXPECT_FALSE(MakeFrame("orvyx::F()", "", 0).in_app);
  EXPECT_FALSE(MakeFrame("std::terminate()", "", 0).in_app);
  // With the last two arguments given as "orvy" and an empty string, the client's own namespace is
  // no longer excluded, so the name rejected above is now in the app.
  EXPECT_TRUE(MakeFrame("orvy::qeltanalytics::Client::Report()", "", 0, "orvy", "").in_app);
  // The module is the package half alone, while the function keeps the full text with its
  // parameter list.
  Frame frame = MakeFrame("orvy::shell::App::Run(int)", "app.cpp", 3);
  EXPECT_EQ(frame.module, "orvy::shell");
  EXPECT_EQ(frame.function, "orvy::shell::App::Run(int)");
}

// Each frame is a function line followed by a tab-indented place. The sample mixes the forms the
// parser must cope with: trailing blanks on the message, a mangled name ending in "(...)", a place
// with no line number, a "created by" pair and a second thread.
const char kCrash[] =
    "fatal signal 11 (SIGSEGV) at 0x10  \n"
    "thread 42 [running]:\n"
    "_ZN4orvy5shell3App3RunEi(...)\n"
    "\t/src/shell/app.cpp:17 +0x1f\n"
    "orvy::shell::Main()\n"
    "\t/usr/bin/orvy +0x40\n"
    "created by orvy::Start\n"
    "\t/src/main.cpp:9 +0x2\n"
    "\n"
    "thread 43 [sleeping]:\n"
    "orvy::Other()\n"
    "\t/src/other.cpp:1\n";

TEST(Frames, ParseCrashReadsTheRunningThreadsFrames) {
  // The same text is read with both kinds of line ending, and the results must be equal, so a
  // stray carriage return may not end up in a message, function or file.
  for (bool crlf : {false, true}) {
    std::string text = kCrash;
    if (crlf) {
      std::string out;
      for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
      text = out;
    }
    CrashText crash = ParseCrash(text);
    EXPECT_EQ(crash.message, "fatal signal 11 (SIGSEGV) at 0x10");
    // Only two of the four pairs count: the "created by" pair and the sleeping thread's frame are
    // left out. The assert stops the test here, because the lines below index the vector.
    ASSERT_EQ(crash.frames.size(), 2u) << crlf;
    // The "(...)" is dropped before demangling, and the parameter list seen here comes from the
    // mangled name itself.
    EXPECT_EQ(crash.frames[0].function, "orvy::shell::App::Run(int)");
    EXPECT_EQ(crash.frames[0].file, "/src/shell/app.cpp");
    EXPECT_EQ(crash.frames[0].line, 17);
    EXPECT_TRUE(crash.frames[0].in_app);
    // An empty "()" at the end of a name that is already readable is removed.
    EXPECT_EQ(crash.frames[1].function, "orvy::shell::Main");
    EXPECT_EQ(crash.frames[1].file, "/usr/bin/orvy");
    EXPECT_EQ(crash.frames[1].line, 0);
  }
}

// Without a "thread N [running]:" line the function and place lines are not read as frames, even
// when they look like a valid pair.
TEST(Frames, ParseCrashWithoutAHeaderGivesTheMessageAlone) {
  CrashText crash = ParseCrash("terminate: std::runtime_error: boom\norvy::F()\n\tf.cpp:1\n");
  EXPECT_EQ(crash.message, "terminate: std::runtime_error: boom");
  EXPECT_TRUE(crash.frames.empty());
  EXPECT_EQ(ParseCrash("").message, "");
  EXPECT_EQ(ParseCrash("only").message, "only");
  // The number does not fit in 32 bits and is read as 0, while the frame itself is kept. Using
  // at(0) makes a missing frame throw, which fails the test, instead of reading past the end.
  EXPECT_TRUE(ParseCrash("x\nthread 1 [running]:\nf()\n\tf.cpp:99999999999\n").frames.at(0).line == 0);
}

TEST(Frames, FingerprintIsStableAcrossLambdaNumbersAndUsers) {
  // Builds a frame line as package, bar, symbol. Both lambdas below give
  // "orvy::shell|App::Run::{lambda}::operator()", so #3 and #7 hash alike.
  auto line = [](const char* name) {
    auto [package, symbol] = GoSymbol(name);
    return package + "|" + symbol;
  };
  auto a = Fingerprint("crash", "SIGSEGV", {line("orvy::shell::App::Run(int)::{lambda(int)#3}::operator()(int)")});
  auto b = Fingerprint("crash", "SIGSEGV", {line("orvy::shell::App::Run(int)::{lambda(int)#7}::operator()(int)")});
  EXPECT_EQ(a.second, b.second);
  // 32 characters are half of the 64 hex digits of a full SHA-256.
  EXPECT_EQ(a.second.size(), 32u);
  EXPECT_EQ(Fingerprint("e", "t", {"/home/alice/x"}).second, Fingerprint("e", "t", {"/home/bob/x"}).second);
}

TEST(Frames, FingerprintWithoutFramesHashesAnEmptyLine) {
  auto [source, fp] = Fingerprint("error", "io", {});
  // The source is joined with line feeds, and the missing frames still count as one empty last
  // field, which is why the text ends in a line feed after "io".
  EXPECT_EQ(source, "qfp1\nerror\nio\n");
  // SHA-256 of "qfp1\nerror\nio\n", and of the text without its last line feed.
  EXPECT_EQ(fp, "32008cd6ba2d93859b227921dd27a701");
  EXPECT_NE(fp, "fae236889890ec4f990f2561412e5542");
}

}  // namespace
}  // namespace orvy::qeltanalytics
