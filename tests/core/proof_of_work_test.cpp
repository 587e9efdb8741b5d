/*
 * Checks the search for a number whose SHA-256 digest with a challenge starts with enough zero
 * bits. The bit counter is tested alone first, then the solver's early exits: too many bits asked,
 * none asked, a limit reached and a cancellation before or during the search. The last test
 * compares the solver's answers with those of a Python script, so a shared mistake in counting or
 * hashing cannot hide.
 */
#include "core/proof_of_work.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvy::core {
namespace {

TEST(ProofOfWork, CountsLeadingZeroBits) {
  struct Case {
    std::vector<unsigned char> digest;
    int want;
  };
  // Whole zero bytes add eight each, then the first non-zero byte adds its own: {0x00, 0x40} gives
  // 8 + 1 = 9, and {0x00, 0x00, 0x01} gives 16 + 7 = 23. An all-zero digest counts its full
  // length, 32 * 8 = 256.
  const Case cases[] = {
      {{0x80, 0x00}, 0}, {{0x7f}, 1}, {{0x01, 0xff}, 7}, {{0x00, 0x40}, 9},
      {{0x00, 0x00, 0x01}, 23}, {std::vector<unsigned char>(32, 0), 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeadingZeroBits(c.digest.data(), c.digest.size()), c.want);
  }
}

TEST(ProofOfWork, RefusesMoreThanFortyBitsBeforeAnyWork) {
  for (int bits : {41, 64, 256}) {
    // 41 is the smallest refused count; the tests below use 40, which is accepted and searched
    // for.
    auto r = SolveProof("challenge", bits, nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "the sign-up check asks for more than the app can do");
  }
}

TEST(ProofOfWork, ZeroBitsTakeTheFirstNumber) {
  EXPECT_EQ(SolveProof("anything", 0).value_or("?"), "0");
  EXPECT_EQ(SolveProof("anything", -3).value_or("?"), "0");
}

TEST(ProofOfWork, GivesUpAtTheLimit) {
  // A 40-bit match takes about 2^40 tries on average, so 1000 tries run out first.
  auto r = SolveProof("c", 40, nullptr, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the sign-up check couldn't be solved");
}

TEST(ProofOfWork, StopsSoonOnceCanceled) {
  auto cancel = CancelSignal::Make();
  // Canceled before the call, so the solver must look at the signal itself and not wait for a
  // change.
  cancel->Cancel();
  auto r = SolveProof("c", 40, cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the sign-up check was stopped: canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::canceled));

  // Canceled while it runs, from another thread: the 40-bit search ends long before its day.
  auto later = CancelSignal::Make();
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later->Cancel();
  });
  auto stopped = SolveProof("c", 40, later);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  canceler.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), "the sign-up check was stopped: canceled");
}

// The nonce must be the very first n that an independent SHA-256 (Python's hashlib) accepts.
TEST(ProofOfWork, MatchesAnIndependentSolver) {
  struct Case {
    std::string challenge;
    int bits;
  };
  const Case cases[] = {
      {"abc", 0}, {"abc", 8}, {"2f1c9a7e-5b9d-4c1e", 8}, {"", 8}, {"ünïcode", 10},
      {"q7ZtY3-long-challenge-from-the-server-0123456789", 12}, {"x", 16},
  };
  std::string cmd = "/usr/bin/python3 ";
  cmd += std::string(std::getenv("ORVY_SOURCE_DIR")) + "/tests/core/proof_oracle.py";
  // Each case is one shell argument such as 'abc:8'. The single quotes keep the shell from
  // altering it, so a challenge in this table must not contain one.
  for (const Case& c : cases) cmd += " '" + c.challenge + ":" + std::to_string(c.bits) + "'";

  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ASSERT_EQ(::pclose(pipe), 0) << out;

  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string want;
    // The script's output is matched by position: one line for each argument, in the order of the
    // table.
    ASSERT_TRUE(std::getline(lines, want)) << out;
    EXPECT_EQ(SolveProof(c.challenge, c.bits).value_or("error"), want)
        << c.challenge << " with " << c.bits << " bits";
  }
}

}  // namespace
}  // namespace orvy::core
