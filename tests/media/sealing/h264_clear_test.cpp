/*
 * Checks how H.264 access units are split at start codes, normalised, and divided into the ranges
 * that stay clear and the positions where a start code may stand. Tables of short byte strings
 * carry results worked out by hand. H264Clear and AllowedStartCodes take normalised bytes, so
 * their inputs either come from NormalizeH264 or are written with four-byte codes. Other tests
 * hold the shortcuts PrepareH264, NormalizeInto and OnlyClearStartCodes to the answers of the
 * step-by-step functions. FakeSealed takes the place of encryption there, so that the bytes
 * between clear ranges can be chosen freely.
 */
#include "media/sealing/h264_clear.h"

#include <gtest/gtest.h>

#include <random>

#include "test_bytes.h"

namespace orvy::media {
namespace {

using testing::Bytes;
using testing::Cat;

const Bytes kSC4 = {0, 0, 0, 1};
const Bytes kSC3 = {0, 0, 1};
const Bytes kSps = {0x67, 0xAA, 0xBB};
const Bytes kPps = {0x68, 0xCC};
// As Exp-Golomb numbers, 0x88 0x80 reads 1, 0001000, 1: nine bits, so the slice header reaches
// into the second byte and 0xDD 0xEE is slice data. In kP, 0x9A alone holds 1, 00110, 1, so seven
// bits fit in one byte.
const Bytes kIdr = {0x65, 0x88, 0x80, 0xDD, 0xEE};  // first_mb 0, slice_type 7, pps 0
const Bytes kP = {0x41, 0x9A, 0x11, 0x22};          // first_mb 0, slice_type 5, pps 0

TEST(H264Clear, SplitsAtStartCodes) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> units;
  };
  // In "only one zero is cut" five zeros stand before the 01: two belong to the start code, one is
  // cut as the extra zero of a four-byte code, and two stay in the unit.
  const Case cases[] = {
      {"no start code", {1, 2, 3}, {}},
      {"leading bytes dropped", Cat({{7, 7}, kSC3, {0x41, 5}}), {{0x41, 5}}},
      {"four-byte code cuts one zero", Cat({kSC4, {0x67, 1}, kSC4, {0x68}}), {{0x67, 1}, {0x68}}},
      {"only one zero is cut", Cat({kSC3, {0x41, 0}, {0}, kSC4, {0x41}}), {{0x41, 0, 0}, {0x41}}},
      {"empty units kept", Cat({kSC3, kSC3, {0x41}}), {{}, {0x41}}},
      {"start code at the end", Cat({kSC3, {0x41}, kSC3}), {{0x41}, {}}},
  };
  for (const Case& c : cases) {
    auto units = SplitNALs(c.in);
    std::vector<Bytes> got;
    for (auto u : units) got.emplace_back(u.begin(), u.end());
    EXPECT_EQ(got, c.units) << c.name;
  }
}

TEST(H264Clear, Normalizes) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  };
  // The low five bits of the header byte give the unit type: 0x09 is a delimiter and 0x0C is
  // filler. Such a unit goes together with its start code, so in the first case the output begins
  // at the SPS.
  const Case cases[] = {
      {"delimiter dropped", {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0xAA}, {0, 0, 0, 1, 0x67, 0xAA}},
      {"filler and empty units dropped", Cat({kSC3, {0x0C, 0xFF, 0xFF}, kSC3, kSC3, kP}), Cat({kSC4, kP})},
      {"three-byte codes widened", Cat({kSC3, kSps, kSC3, kPps}), Cat({kSC4, kSps, kSC4, kPps})},
      {"no start code gives nothing", {0x65, 0x88}, {}},
      {"leading garbage dropped", Cat({{1, 2}, kSC4, kP}), Cat({kSC4, kP})},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeH264(c.in), c.out) << c.name;
}

TEST(H264Clear, SliceHeaderBytes) {
  struct Case {
    const char* name;
    Bytes nal;
    size_t bytes;
  };
  // The result counts bytes after the NAL header through the last bit of the third number; 0 means
  // they could not be read. In the emulation prevention case the data is 00 00 03 00 FF FF: 22
  // zeros, a one and 22 more bits make 45, two one-bit numbers make 47, hence six bytes plus the
  // skipped one.
  const Case cases[] = {
      {"IDR slice, nine bits", {0x65, 0x88, 0x80}, 2},
      {"P slice, seven bits", {0x41, 0x9A}, 1},
      {"cut short inside the numbers", {0x65, 0x88}, 0},
      {"header byte only", {0x65}, 0},
      // 00 00 03: the 03 is skipped but counted (read as data it would give 6).
      {"emulation prevention skipped", {0x41, 0x00, 0x00, 0x03, 0x03, 0x00, 0xFF, 0xFF}, 7},
      // A 03 after fewer than two zero bytes is data.
      {"lone 03 is data", {0x41, 0x03, 0xFF, 0xFF}, 2},
      // The header byte is no zero byte of the slice header even when it is 00.
      {"header byte not counted as zero", {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0xFF}, 6},
      {"more than 31 leading zeros", {0x41, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SliceHeaderBytes(c.nal), c.bytes) << c.name;
}

TEST(H264Clear, Ranges) {
  struct Case {
    const char* name;
    Bytes au;
    std::vector<FrameRange> ranges;
  };
  // Ranges include the start codes, and clear stretches that touch are joined: SPS 4 + 3, PPS 4 +
  // 2 and the IDR slice's 4 + 1 + 2 give 20. That slice is nine bytes with its start code, so two
  // bytes stay outside and the next range opens at 22.
  const Case cases[] = {
      {"SPS, PPS and IDR form one range", Cat({kSC4, kSps, kSC4, kPps, kSC4, kIdr}), {{0, 20}}},
      {"a second slice opens a range", Cat({kSC4, kSps, kSC4, kPps, kSC4, kIdr, kSC4, kIdr}),
       {{0, 20}, {22, 7}}},
      {"P slice keeps two body bytes", Cat({kSC4, kP}), {{0, 6}}},
      {"cut slice header keeps the NAL header", Cat({kSC4, {0x65, 0x88}}), {{0, 5}}},
      {"other types keep the NAL header", Cat({kSC4, {0x06, 0x05, 0x10}, kSC4, kP}), {{0, 5}, {7, 6}}},
      {"empty body gives its start code", Cat({kSC4, kSC4, kP}), {{0, 10}}},
      {"unit after a whole unit continues", Cat({kSC4, kP, kSC4, kPps, kSC4, kP}), {{0, 6}, {8, 12}}},
      {"not a start code", {0, 0, 1, 0x41}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(H264Clear(c.au), c.ranges) << c.name;
}

TEST(H264Clear, OnePassPreparationAgreesWithTheSteps) {
  // The second input puts zeros right before start codes, where the end of a unit is easiest to
  // misplace. The third has no start code and normalises to nothing.
  const Bytes aus[] = {
      Cat({{0x09, 0x10}, kSC3, {0x09, 0xF0}, kSC4, kSps, kSC3, kPps, kSC3, kIdr, kSC3, {0x0C, 0xFF},
           kSC4, kIdr}),
      Cat({kSC3, kP, {0}, kSC4, kSC3, {0x06, 0x00, 0x00}, kSC3, kP}),
      {0x65, 0x88},
  };
  for (const Bytes& au : aus) {
    PreparedH264 p = PrepareH264(au);
    EXPECT_EQ(p.normalized, NormalizeH264(au));
    EXPECT_EQ(p.ranges, H264Clear(p.normalized));
    EXPECT_EQ(p.start_codes, AllowedStartCodes(p.normalized, p.ranges));
  }
}

TEST(H264Clear, StartCodePositions) {
  Bytes au = Cat({kSC4, kSps, kSC4, kPps, kSC4, kIdr, kSC4, kIdr});
  auto ranges = H264Clear(au);
  auto allowed = AllowedStartCodes(au, ranges);
  // A position is that of 00 00 01, one past the first zero of the four-byte code: the units begin
  // at 0, 7, 13 and 22.
  EXPECT_EQ(allowed, (std::vector<size_t>{1, 8, 14, 23}));
  EXPECT_TRUE(StartCodesOnly(au, allowed));

  struct Case {
    const char* name;
    Bytes frame;
    std::vector<size_t> allowed;
    bool ok;
  };
  // In the overlapping frames the pattern stands at 0 and at 3, and one position missing from the
  // list is enough to refuse. The last case needs the scan to reach size - 3.
  const Case cases[] = {
      {"no start code", {1, 2, 3}, {}, true},
      {"stray start code", Cat({kSC4, {0x41, 0, 0, 1}}), {1}, false},
      {"overlapping occurrences both count", {0, 0, 1, 0, 0, 1}, {0}, false},
      {"overlapping occurrences both allowed", {0, 0, 1, 0, 0, 1}, {0, 3}, true},
      {"at the very end", {9, 0, 0, 1}, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(StartCodesOnly(c.frame, c.allowed), c.ok) << c.name;
}

TEST(H264Clear, NormalizingIntoABufferReplacesWhatItHeld) {
  Bytes au = Cat({{0x09, 0x10}, kSC3, {0x09, 0xF0}, kSC4, kSps, kSC3, kPps, kSC3, kIdr, kSC3, kP});
  // Both outputs start with old content, so appending to them or leaving a stale range behind
  // would show.
  Bytes body = {1, 2, 3};
  std::vector<FrameRange> ranges = {{0, 1}};
  NormalizeInto(au, body, ranges);
  EXPECT_EQ(body, NormalizeH264(au));
  EXPECT_EQ(ranges, H264Clear(body));
  NormalizeInto({}, body, ranges);
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(ranges.empty());
}

// A normalised access unit "sealed": every run outside the ranges filled with gap
// (repeated), then the trailer.
Bytes FakeSealed(const Bytes& normalized, const std::vector<FrameRange>& ranges, const Bytes& gap,
                 const Bytes& trailer) {
  // The ranges must ascend without overlap, and gap needs at least one byte because of the modulo.
  // Offsets stay those of the normalised unit.
  Bytes out = normalized;
  size_t at = 0;
  // The gap restarts in each run: {0x55, 0, 0, 1} puts 55 00 into a two-byte run, and only the
  // six-byte run gets the full start code.
  auto fill = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out[i] = gap[(i - from) % gap.size()];
  };
  for (const FrameRange& r : ranges) {
    fill(at, r.off);
    at = r.off + r.n;
  }
  // What follows the last range is encrypted too; with no ranges that is the whole body.
  fill(at, out.size());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// Looking only where a start code can appear finds what the scan of the whole frame finds.
TEST(H264Clear, ClearStartCodeCheckAgreesWithTheWholeScan) {
  // The 00 header byte lets a start code begin in clear bytes and end in encrypted ones.
  const Bytes kType0 = {0x00, 0x77, 0x77};  // a unit whose clear header byte is 00
  const Bytes kLongP = {0x41, 0x9A, 1, 2, 3, 4, 5, 6};
  // Encrypted runs: 2 bytes after the IDR slice's header, 2 after the type-0 unit's header
  // byte (00), 6 at the end.
  const Bytes au = Cat({kSC4, kSps, kSC4, kPps, kSC4, kIdr, kSC4, kType0, kSC4, kLongP});
  const auto ranges = H264Clear(au);
  const Bytes kTrailer = {0x55, 0x55, 0x55, 0x05, 0x13, 0xF0, 0x7A};
  struct Case {
    const char* name;
    Bytes gap;
    Bytes trailer;
    bool ok;
  };
  // With gap {0, 1} the type-0 header byte completes 00 00 01 across the range's edge. With {0x55,
  // 0} the last run ends in 00 and the trailer's 00 01 completes it.
  const Case cases[] = {
      {"clean", {0x55}, kTrailer, true},
      {"zero pairs without 01", {0, 0, 2, 0x55}, kTrailer, true},
      {"zeros up to the next start code", {0, 0}, kTrailer, true},
      {"stray start code", {0x55, 0, 0, 1}, kTrailer, false},
      {"across the edge of a clear range", {0, 1}, kTrailer, false},
      {"across body and tag", {0x55, 0}, Cat({{0, 1}, kTrailer}), false},
      {"in the header", {0x55}, {0x55, 0, 0, 1, 0x13, 0xF0, 0x7A}, false},
  };
  for (const Case& c : cases) {
    Bytes sealed = FakeSealed(au, ranges, c.gap, c.trailer);
    EXPECT_EQ(StartCodesOnly(sealed, AllowedStartCodes(au, ranges)), c.ok) << c.name;
    EXPECT_EQ(OnlyClearStartCodes(sealed, ranges), c.ok) << c.name;
  }

  // Access units and ciphertext thick with zeros and ones.
  std::mt19937 rng(11);
  // Repeated entries are weights: 3 picks in 13 give a zero and 2 in 13 a one, so start codes
  // arise by chance.
  const uint8_t alphabet[] = {0, 0, 0, 1, 1, 0x41, 0x65, 0x67, 0x68, 0x06, 0x88, 0x80, 0x55};
  auto pick = [&] { return alphabet[rng() % std::size(alphabet)]; };
  int rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes in(4 + rng() % 60);
    for (auto& b : in) b = pick();
    // Input without a start code gives an empty unit and no ranges, so the sealed bytes are then
    // just the trailer.
    Bytes normalized = NormalizeH264(in);
    auto clear = H264Clear(normalized);
    Bytes gap(1 + rng() % 9), trailer(rng() % 12);
    for (auto& b : gap) b = pick();
    for (auto& b : trailer) b = pick();
    Bytes sealed = FakeSealed(normalized, clear, gap, trailer);
    bool whole = StartCodesOnly(sealed, AllowedStartCodes(normalized, clear));
    ASSERT_EQ(OnlyClearStartCodes(sealed, clear), whole) << "round " << round;
    rejected += whole ? 0 : 1;
  }
  EXPECT_GT(rejected, 50);  // both verdicts were seen often
  EXPECT_LT(rejected, 2950);
}

}  // namespace
}  // namespace orvy::media
