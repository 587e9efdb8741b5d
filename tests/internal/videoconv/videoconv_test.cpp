// The sniffer, the box walker and the conversion decision on files built byte by byte.
#include <gtest/gtest.h>

#include "internal/videoconv/boxes.h"
#include "internal/videoconv/decision.h"
#include "internal/videoconv/sniff.h"
#include "mp4_builder.h"

namespace orvy::videoconv {
namespace {

using namespace testing;  // NOLINT: the builders

// A reader over bytes that counts how far reads went, and can fail.
class CountingReader final : public Reader {
 public:
  // mem_ reads from the member data_, not from the moved-from argument, so data_ must be declared
  // before mem_.
  explicit CountingReader(std::string data) : data_(std::move(data)), mem_(data_) {}
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t at) override {
    // Keeps the largest single request, not an offset or a sum, and counts it even when the read
    // then fails.
    largest = std::max(largest, n);
    if (fail) return Error("disk on fire");
    return mem_.ReadAt(buf, n, at);
  }
  size_t largest = 0;
  bool fail = false;

 private:
  std::string data_;
  MemoryReader mem_;
};

Result<Kind> SniffBytes(const std::string& bytes) {
  MemoryReader r(bytes);
  return Sniff(r);
}

// Passes the true length as the file size; tests that need a wrong size build their own reader.
Result<Movie> MovieOf(const std::string& bytes) {
  MemoryReader r(bytes);
  return ReadMovie(r, bytes.size());
}

// The size is one byte with the top bit as its marker, so "webm" gives 0x84. This form holds for
// texts up to 126 bytes, as 0xFF means an unknown size.
std::string DocType(const std::string& text) {
  return std::string("\x42\x82", 2) + static_cast<char>(0x80 | text.size()) + text;
}

// Same one-byte size as in DocType: a "webm" DocType element takes 2 + 1 + 4 = 7 bytes, so the
// header's size byte is 0x87.
std::string Ebml(const std::string& children) {
  return std::string("\x1A\x45\xDF\xA3", 4) + std::string(1, static_cast<char>(0x80 | children.size())) + children;
}

// Strings with zero bytes carry an explicit length, or they would end at the first zero. The
// literal before "fty" is split because f is a hex digit and would join the escape. In "doctype
// past the header" the header claims 2 bytes while the DocType element takes 7, so the kind stays
// ebml and not webm.
TEST(Sniff, Table) {
  struct Case {
    std::string name, bytes;
    Kind kind;
  } cases[] = {
      {"7 bytes", std::string("\0\0\0\x08" "fty", 7), Kind::unknown},
      {"8 bytes of ftyp", std::string("\0\0\0\x08" "ftyp", 8), Kind::mp4},
      {"moov first", BoxOf("moov", ""), Kind::mp4},
      {"wide", BoxOf("wide", ""), Kind::mp4},
      {"unknown box", BoxOf("abcd", ""), Kind::unknown},
      {"webm", Ebml(DocType("webm")), Kind::webm},
      {"webm padded", Ebml(DocType(std::string("webm\0\0", 6))), Kind::webm},
      {"matroska", Ebml(DocType("matroska")), Kind::ebml},
      {"ebml without a doctype", Ebml(std::string("\x42\x86\x81\x01", 4)), Kind::ebml},
      {"doctype past the header", std::string("\x1A\x45\xDF\xA3\x82", 5) + DocType("webm"), Kind::ebml},
      {"ebml magic alone", std::string("\x1A\x45\xDF\xA3", 4), Kind::ebml},
      {"avi", std::string("RIFF\0\0\0\0AVI LIST", 16), Kind::avi},
      {"wave", std::string("RIFF\0\0\0\0WAVEfmt ", 16), Kind::unknown},
      {"asf", std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16), Kind::asf},
      {"asf cut", std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE", 15), Kind::unknown},
      {"empty", "", Kind::unknown},
  };
  for (const auto& c : cases) {
    auto k = SniffBytes(c.bytes);
    // Unrecognised, cut and empty input is a successful answer of unknown; errors are kept for
    // failed reads.
    ASSERT_TRUE(k.ok()) << c.name;
    EXPECT_EQ(*k, c.kind) << c.name;
  }
}

TEST(Sniff, ReadsNoMoreThanItsHeaderAndPassesReadErrorsOn) {
  // The 4096 trailing bytes make a read of the whole file show up in largest.
  CountingReader r(Ebml(DocType("webm")) + std::string(4096, 'x'));
  ASSERT_TRUE(Sniff(r).ok());
  EXPECT_LE(r.largest, 256u);
  r.fail = true;
  auto k = Sniff(r);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().text(), "disk on fire");
}

// The short payloads sit one byte below what the fields need: 19 of 20 for mvhd version 0, 31 of
// 32 for version 1, 7 of 8 for stsd, 77 of 78 for avc1. A child that claims 400 bytes inside a
// moov with a 28-byte payload is an error, while a top-level box that claims too much is clamped.
// Three stray bytes at the end are no box at all, so that case reports a missing index.
TEST(Walker, BrokenAndClampedBoxes) {
  std::string ok_track = Trak("vide", "avc1", 100);
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"no moov", Ftyp() + BoxOf("mdat", "xx"), kNoIndex},
      {"less than a header left", Ftyp() + std::string("\0\0\0", 3), kNoIndex},
      {"size below the header", Ftyp() + Be32(4) + "moov", kBrokenBoxes},
      {"64-bit size of 2^63", Ftyp() + Be32(1) + "moov" + Be64(uint64_t{1} << 63), kBrokenBoxes},
      {"64-bit size below 16", Ftyp() + Be32(1) + "moov" + Be64(12), kBrokenBoxes},
      {"64-bit size cut", Ftyp() + Be32(1) + "moov" + std::string(4, '\0'), kBrokenBoxes},
      {"child over its parent", Ftyp() + BoxOf("moov", Be32(400) + "mvhd" + std::string(20, '\0')), kBrokenBoxes},
      {"short mvhd", Ftyp() + BoxOf("moov", BoxOf("mvhd", std::string(19, '\0'))), kBrokenBoxes},
      {"mvhd version 1 short", Ftyp() + BoxOf("moov", BoxOf("mvhd", "\x01" + std::string(30, '\0'))), kBrokenBoxes},
      {"mvhd version 2", Ftyp() + BoxOf("moov", BoxOf("mvhd", "\x02" + std::string(40, '\0'))), kBrokenBoxes},
      {"short tkhd", Ftyp() + BoxOf("moov", BoxOf("trak", BoxOf("tkhd", std::string(75, '\0')))), kBrokenBoxes},
      {"short tkhd v1", Ftyp() + BoxOf("moov", BoxOf("trak", BoxOf("tkhd", "\x01" + std::string(86, '\0')))),
       kBrokenBoxes},
      {"short stsd",
       Ftyp() + BoxOf("moov", BoxOf("trak", BoxOf("mdia", BoxOf("minf", BoxOf("stbl", BoxOf("stsd", std::string(7, '\0'))))))),
       kBrokenBoxes},
      {"short avc1",
       Ftyp() + BoxOf("moov", BoxOf("trak", BoxOf("mdia", BoxOf("minf", BoxOf("stbl", BoxOf("stsd", std::string(8, '\0') +
                                                                                    BoxOf("avc1", std::string(77, 0)))))))),
       kBrokenBoxes},
  };
  for (const auto& c : cases) {
    auto m = MovieOf(c.bytes);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().text(), c.error) << c.name;
  }

  // The last top-level box claims more than the file holds (a file cut short): read as if
  // it ended there.
  std::string cut = Ftyp() + Be32(10000) + "moov" + Mvhd(600, 6000) + ok_track;
  auto m = MovieOf(cut);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE(m->video.has_value());
  EXPECT_EQ(m->video->profile, 100);
  // A box of size 0 runs to the end of the file.
  auto zero = MovieOf(Ftyp() + Be32(0) + "moov" + Mvhd(600, 6000) + ok_track);
  ASSERT_TRUE(zero.ok()) << zero.error().text();
  EXPECT_EQ(zero->video->format, "avc1");
  // A 64-bit size that fits.
  std::string payload = Mvhd(600, 6000) + ok_track;
  // The long form has a 16-byte header, which its size includes: a 32-bit size of 1, the type,
  // then the 64-bit size. The duration is 6000 / 600 = 10 seconds.
  auto large = MovieOf(Ftyp() + Be32(1) + "moov" + Be64(16 + payload.size()) + payload);
  ASSERT_TRUE(large.ok()) << large.error().text();
  EXPECT_EQ(large->duration, std::chrono::seconds(10));
}

TEST(Walker, TheFileEndingInsideAHeaderIsBroken) {
  std::string bytes = Ftyp() + std::string("\0\0", 2);
  // Ftyp is 24 bytes, so the data is 26 and the walker is told 34. By that size 10 bytes remain,
  // enough for a header, but the reader has only 2 of them. A tail that is short by the given size
  // ends the walk without this error.
  MemoryReader r(bytes);
  // The size given is larger than what the reader holds: the file shrank under us.
  Walker w(r, bytes.size() + 8);
  auto s = w.Top([](const Box&) -> Result<bool> { return true; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), kBrokenBoxes);
}

TEST(Walker, CountsBoxesOverAllItsWalks) {
  std::string many;
  // An empty free box is just its 8-byte header, so this fills the allowance exactly.
  for (int i = 0; i < kMostBoxes; ++i) many += BoxOf("free", "");
  MemoryReader under(many);
  Walker w(under, many.size());
  int seen = 0;
  // The comma counts the box and then returns true, which keeps the walk going.
  EXPECT_TRUE(w.Top([&](const Box&) -> Result<bool> { return ++seen, true; }).ok());
  EXPECT_EQ(seen, kMostBoxes);
  // The same walker's next box is one too many, even in another walk.
  std::string one = BoxOf("free", "");
  // Bytes 0 to 8 hold one box that was already seen; visiting it again still counts, because the
  // total belongs to the walker and not to a walk.
  auto more = w.Walk(0, 8, false, [](const Box&) -> Result<bool> { return true; });
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().text(), kTooManyBoxes);

  // The moov lies behind one box more than the limit, so the answer must be the limit's error and
  // not a missing index.
  auto m = MovieOf(many + BoxOf("free", "") + BoxOf("moov", ""));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), kTooManyBoxes);
}

TEST(Walker, ReadsOnlyHeadersAndShortPayloads) {
  CountingReader r(MovieFile(Trak("vide", "avc1", 100) + Trak("soun", "mp4a")) + BoxOf("mdat", std::string(1 << 16, 'm')));
  // The size given is 1 MiB, more than the data holds, and the read still succeeds with the moov
  // ahead of both the large mdat and the end of the data.
  ASSERT_TRUE(ReadMovie(r, 1 << 20).ok());
  EXPECT_LE(r.largest, 96u);
}

// A duration that is unknown or cannot be expressed becomes 0, not an error: a zero time scale, a
// field of all ones, or 2^40 seconds, which is about 1.1e21 ns and over the 64-bit limit of about
// 9.2e18. Fractions are cut, so 1/3 s is 333333333 ns. In version 1 the times are 64-bit, so the
// scale starts at byte 20: the version byte and 19 zeros.
TEST(Movie, Duration) {
  struct Case {
    std::string mvhd;
    std::chrono::nanoseconds want;
  } cases[] = {
      {Mvhd(600, 6000), std::chrono::seconds(10)},
      {Mvhd(0, 6000), std::chrono::nanoseconds(0)},
      {Mvhd(600, 0xFFFFFFFF), std::chrono::nanoseconds(0)},
      {Mvhd(3, 1), std::chrono::nanoseconds(333333333)},
      {BoxOf("mvhd", "\x01" + std::string(19, '\0') + Be32(1000) + Be64(2500)), std::chrono::milliseconds(2500)},
      {BoxOf("mvhd", "\x01" + std::string(19, '\0') + Be32(1) + Be64(~uint64_t{0})), std::chrono::nanoseconds(0)},
      {BoxOf("mvhd", "\x01" + std::string(19, '\0') + Be32(1) + Be64(uint64_t{1} << 40)), std::chrono::nanoseconds(0)},
  };
  for (const auto& c : cases) {
    auto m = MovieOf(Ftyp() + BoxOf("moov", c.mvhd));
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->duration, c.want);
  }
}

TEST(Movie, PicksTheEnabledTrack) {
  // The enabled track wins although it comes second.
  auto two = MovieOf(MovieFile(Trak("vide", "hvc1", 0, false) + Trak("vide", "avc1", 77, true)));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->video->format, "avc1");
  EXPECT_EQ(two->video->profile, 77);
  // With no enabled track the first one is taken, and it still reports itself as disabled.
  auto none = MovieOf(MovieFile(Trak("vide", "hvc1", 0, false) + Trak("vide", "avc1", 77, false)));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->video->format, "hvc1");
  EXPECT_FALSE(none->video->enabled);
  // Without an avcC box the profile stays 0, and the text track fills neither the video nor the
  // audio slot.
  auto no_avcc = MovieOf(MovieFile(Trak("vide", "avc1") + Trak("text", "tx3g") + Trak("soun", "Opus")));
  ASSERT_TRUE(no_avcc.ok());
  EXPECT_EQ(no_avcc->video->profile, 0);
  EXPECT_EQ(no_avcc->audio->format, "Opus");
}

// H.264 passes with profile 66, 77, 100 or an unknown 0, while 110 and 122 need conversion. With a
// video track present, the sound alone can force it, as ac-3 does here; the same ac-3 track
// without video does not. Files that are not MP4 answer no. A disabled HEVC track is ignored when
// an enabled H.264 one follows.
TEST(Decision, Table) {
  struct Case {
    std::string name, bytes;
    bool needs;
  } cases[] = {
      {"high + aac", MovieFile(Trak("vide", "avc1", 100) + Trak("soun", "mp4a")), false},
      {"index at the end", Ftyp() + BoxOf("mdat", "xxxx") + BoxOf("moov", Mvhd(600, 6000) + Trak("vide", "avc1", 100)),
       false},
      {"baseline", MovieFile(Trak("vide", "avc1", 66)), false},
      {"main avc3 + opus", MovieFile(Trak("vide", "avc3", 77) + Trak("soun", "Opus")), false},
      {"no avcC + mp3", MovieFile(Trak("vide", "avc1") + Trak("soun", ".mp3")), false},
      {"high 10", MovieFile(Trak("vide", "avc1", 110)), true},
      {"high 4:2:2", MovieFile(Trak("vide", "avc1", 122) + Trak("soun", "mp4a")), true},
      {"hvc1", MovieFile(Trak("vide", "hvc1")), true},
      {"hev1", MovieFile(Trak("vide", "hev1")), true},
      {"prores", MovieFile(Trak("vide", "apcn") + Trak("soun", "lpcm")), true},
      {"ac-3", MovieFile(Trak("vide", "avc1", 100) + Trak("soun", "ac-3")), true},
      {"pcm", MovieFile(Trak("vide", "avc1", 100) + Trak("soun", "sowt")), true},
      {"sound alone", MovieFile(Trak("soun", "ac-3")), false},
      {"disabled hevc then enabled h264", MovieFile(Trak("vide", "hvc1", 0, false) + Trak("vide", "avc1", 100)), false},
      {"webm", Ebml(DocType("webm")), false},
      {"avi", std::string("RIFF\0\0\0\0AVI LIST", 16), false},
      {"not a video", "hello", false},
  };
  for (const auto& c : cases) {
    MemoryReader r(c.bytes);
    auto needs = NeedsConversion(r, c.bytes.size());
    ASSERT_TRUE(needs.ok()) << c.name << ": " << needs.error().text();
    EXPECT_EQ(*needs, c.needs) << c.name;
  }
  // The moov claims 4 bytes, less than its own 8-byte header. The decision must pass that error on
  // and not turn it into a no.
  std::string bad = Ftyp() + Be32(4) + "moov";
  MemoryReader broken(bad);
  auto e = NeedsConversion(broken, bad.size());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), kBrokenBoxes);
  // The overload that takes a path opens the file itself, and its error keeps the system's reason.
  auto missing = NeedsConversion("/nonexistent/clip.mov");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace orvy::videoconv
