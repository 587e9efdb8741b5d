// The index-first rewrite on files built box by box: every moved chunk offset must still
// point at the same media bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/temp_dir.h"
#include "internal/videoconv/index_first.h"
#include "mp4_builder.h"

namespace orvy::videoconv {
namespace {

using namespace testing;  // NOLINT: the builders
namespace fs = std::filesystem;

// Reads four bytes with the highest first, as MP4 stores its numbers. Going through unsigned char
// keeps bytes from 0x80 up from being extended with their sign.
uint32_t At32(const std::string& s, size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// The payload is four zero bytes of version and flags, the number of entries, then the entries at
// four bytes each.
std::string Stco(const std::vector<uint32_t>& offsets) {
  std::string p = std::string(4, '\0') + Be32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t o : offsets) p += Be32(o);
  return BoxOf("stco", p);
}

// A moov of exactly `size` bytes around one chunk table.
std::string MoovWith(const std::string& table, size_t size) {
  std::string track = BoxOf("trak", BoxOf("mdia", BoxOf("minf", BoxOf("stbl", table))));
  // What is left after the moov's own 8-byte header and the track is filled by a free box, which
  // needs 8 bytes for its header too. With one entry the track is 52 bytes, so a moov of 500
  // leaves 440, of which 432 are zeros. The size asked for must leave at least 8, or the unsigned
  // subtraction wraps.
  size_t pad = size - 8 - track.size();
  return BoxOf("moov", BoxOf("free", std::string(pad - 8, '\0')) + track);
}

// The chunk table's entries in a rewritten file: its position and values.
std::vector<uint64_t> Entries(const std::string& file) {
  for (const char* typ : {"stco", "co64"}) {
    // The first match of the type's letters is taken for the table, so the media in a test must
    // not spell them. From the type on, version and flags are at 4, the count at 8 and the entries
    // at 12.
    size_t at = file.find(typ);
    if (at == std::string::npos) continue;
    bool wide = std::string(typ) == "co64";
    uint32_t n = At32(file, at + 8);
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < n; ++i) {
      size_t e = at + 12 + i * (wide ? 8 : 4);
      out.push_back(wide ? uint64_t{At32(file, e)} << 32 | At32(file, e + 4) : At32(file, e));
    }
    return out;
  }
  return {};
}

// Bytes that differ from place to place.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // Neighbouring bytes are 7 apart in a cycle of 53, so four bytes in a row tell their place
  // within it. An entry wrongly left 300 bytes behind would be 35 places off in the cycle and not
  // match by chance.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed) % 53);
  return s;
}

class IndexFirst : public ::testing::Test {
 protected:
  Status Place(const std::string& bytes) {
    std::ofstream(tmp_, std::ios::binary) << bytes;
    return PlaceIndexFirst(tmp_, dst_);
  }
  std::string Dst() {
    std::ifstream in(dst_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first because both paths are built from it as the members are initialized.
  orvy::testing::TempDir dir_;
  std::string tmp_ = (dir_.path() / "0.made.mp4.part").string();
  std::string dst_ = (dir_.path() / "0.made.mp4").string();
};

// The file is 32 bytes of ftyp, 1000 of mdat and 500 of moov. The moov goes in at 32, the mdat
// moves to 532, and the entry 40 becomes 40 + 500 = 540. The total of 1532 does not change.
TEST_F(IndexFirst, TheExampleOf540) {
  std::string ftyp = BoxOf("ftyp", std::string("isom") + Be32(512) + "isomiso2avc1mp41");
  ASSERT_EQ(ftyp.size(), 32u);
  std::string mdat = BoxOf("mdat", std::string(992, 'm'));
  // The table counts from the start of the file and this string starts at 32, so offset 40 is
  // index 8, the first byte after the mdat header.
  mdat[40 - 32] = 'X';  // the chunk the table points at
  std::string moov = MoovWith(Stco({40}), 500);
  ASSERT_TRUE(Place(ftyp + mdat + moov).ok());
  std::string out = Dst();
  ASSERT_EQ(out.size(), 1532u);
  EXPECT_EQ(out.substr(0, 32), ftyp);
  EXPECT_EQ(out.substr(36, 4), "moov");
  EXPECT_EQ(At32(out, 32), 500u);
  EXPECT_EQ(out.substr(532), mdat);
  EXPECT_EQ(Entries(out), std::vector<uint64_t>{540});
  EXPECT_EQ(out[540], 'X');
}

TEST_F(IndexFirst, AFileWithItsIndexFirstIsOnlyRenamed) {
  std::string bytes = Ftyp() + MoovWith(Stco({100}), 200) + BoxOf("mdat", std::string(64, 'm'));
  ASSERT_TRUE(Place(bytes).ok());
  // The part file is gone and the bytes are the same, entry 100 included. With the index already
  // in front nothing moves, so no offset may be changed.
  EXPECT_FALSE(fs::exists(tmp_));
  EXPECT_EQ(Dst(), bytes);
}

// Every entry points at the same bytes before and after.
TEST_F(IndexFirst, OffsetsKeepTheirBytes) {
  struct Case {
    const char* name;
    std::string head;  // up to the first mdat
    std::string mdat, tail;
    std::vector<uint32_t> offsets;  // into the source file
  } cases[] = {
      {"free before mdat", Ftyp() + BoxOf("free", Pattern(80, 1)), BoxOf("mdat", Pattern(300, 2)), "", {30, 120, 400}},
      {"a second mdat", Ftyp(), BoxOf("mdat", Pattern(300, 3)), BoxOf("mdat", Pattern(200, 4)), {28, 200}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The moov is always 300 bytes whatever its entries, so the place of the second mdat is known
    // before the table that points into it is written.
    size_t moov_at = c.head.size() + c.mdat.size();
    std::string moov = MoovWith(Stco({}), 300);
    std::vector<uint32_t> offsets = c.offsets;
    if (!c.tail.empty()) offsets.push_back(static_cast<uint32_t>(moov_at + 300 + 40));
    moov = MoovWith(Stco(offsets), 300);
    std::string src = c.head + c.mdat + moov + c.tail;
    auto placed = Place(src);
    ASSERT_TRUE(placed.ok()) << placed.error().text();
    std::string out = Dst();
    ASSERT_EQ(out.size(), src.size());
    auto moved = Entries(out);
    ASSERT_EQ(moved.size(), offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_EQ(out.substr(moved[i], 4), src.substr(offsets[i], 4)) << "entry " << i;
      bool before_mdat = offsets[i] < c.head.size();
      bool after_moov = offsets[i] >= moov_at + 300;
      // Only bytes from the first mdat up to the old moov move, and they move by the moov's 300
      // bytes. What comes before is not touched; what comes after stays because the moov was taken
      // out and put back in front of it.
      EXPECT_EQ(moved[i], before_mdat || after_moov ? offsets[i] : offsets[i] + 300) << "entry " << i;
    }
    EXPECT_EQ(out.substr(c.head.size() + 4, 4), "moov");
  }
}

TEST_F(IndexFirst, FailuresLeaveNoDestination) {
  std::string ftyp = Ftyp();
  std::string mdat = BoxOf("mdat", std::string(100, 'm'));
  std::string many;
  // With ftyp, mdat and moov added, this passes the limit on top-level boxes even though each box
  // is well formed.
  for (int i = 0; i < kMostTopBoxes; ++i) many += BoxOf("free", "");
  // The mdat is 108 bytes, so the entry at ftyp + 108 + 20 points 20 bytes into the old moov,
  // where no media can be. The last two tables lie about their size: one counts three entries and
  // holds one, the other has a child of 100 bytes in a parent with 8. All of them must fail before
  // a destination appears.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"only ftyp and moov", ftyp + MoovWith(Stco({}), 100), kNoMediaBox},
      {"no moov", ftyp + mdat, kNoIndex},
      {"an stco entry inside the old moov", ftyp + mdat + MoovWith(Stco({static_cast<uint32_t>(ftyp.size() + 108 + 20)}), 100),
       kBrokenBoxes},
      {"65 top-level boxes", ftyp + mdat + many + MoovWith(Stco({}), 100), kTooManyBoxes},
      {"a table counting more than it holds",
       ftyp + mdat + BoxOf("moov", BoxOf("stco", std::string(4, '\0') + Be32(3) + Be32(40))), kBrokenBoxes},
      {"a child over its parent", ftyp + mdat + BoxOf("moov", Be32(100) + "trak"), kBrokenBoxes},
  };
  for (const auto& c : cases) {
    auto s = Place(c.bytes);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(dst_)) << c.name;
  }
}

TEST_F(IndexFirst, AMoovOver64MiBIsRefusedBeforeItIsRead) {
  std::string head = Ftyp() + BoxOf("mdat", "mm") + Be32(static_cast<uint32_t>(kLargestIndex + 8)) + "moov";
  std::ofstream(tmp_, std::ios::binary) << head;
  // The file is made as long as the box claims, so the box does not run past the end and only its
  // size can be the reason for the refusal.
  fs::resize_file(tmp_, head.size() - 8 + kLargestIndex + 8);  // sparse
  auto s = PlaceIndexFirst(tmp_, dst_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), kBrokenBoxes);
  EXPECT_FALSE(fs::exists(dst_));
}

TEST(MoveIndex, WidensToCo64AndSettles) {
  // The moov sits past 4 GiB: offsets behind the new moov no longer fit 32 bits.
  std::string moov = MoovWith(Stco({0xFFFFFE00u, 0xFFFFFF00u, 40}), 400);
  // The shift is given as 0 and MoveIndex works it out. Moving by 400 takes 0xFFFFFF00 past 32
  // bits, so the whole table becomes co64 and its three entries grow by 4 bytes each. The moov is
  // then 412 bytes, so everything behind it has to move by 412 and not 400. Entry 40 lies before
  // 64, where the moov goes in, and stays.
  OffsetMap map{64, 0xFFFFFFF0u, 0xFFFFFFF0u + 400, 0};
  auto moved = MoveIndex(moov, map);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->size(), 400u + 3 * 4);
  EXPECT_EQ(Entries(*moved), (std::vector<uint64_t>{0xFFFFFE00ull + 412, 0xFFFFFF00ull + 412, 40}));
  // Already 64-bit stays so; small offsets too.
  std::string co64 = BoxOf("co64", std::string(4, '\0') + Be32(1) + Be64(10));
  // MoveChunks takes the payload alone, so the 8-byte header is cut off first.
  auto t = MoveChunks("co64", co64.substr(8), OffsetMap{64, 1000, 1100, 100});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->type, "co64");
  EXPECT_EQ(t->payload, std::string(4, '\0') + Be32(1) + Be64(10));
}

TEST(MoveChunks, Table) {
  // The first mdat starts at 32, the old moov runs from 1032 to 1532, and media moves by 500. So
  // 40 becomes 540, 2000 lies behind the moov and stays, and 1100 falls inside it and is an error.
  OffsetMap map{32, 1032, 1532, 500};
  struct Case {
    const char* name;
    std::string payload;
    std::string want;  // "" for the broken error
  } cases[] = {
      {"version and flags zeroed, bytes after the entries dropped",
       "\x01\x02\x03\x04" + Be32(2) + Be32(40) + Be32(2000) + "xy", std::string(4, '\0') + Be32(2) + Be32(540) + Be32(2000)},
      {"no entries", std::string(4, '\0') + Be32(0), std::string(4, '\0') + Be32(0)},
      {"shorter than its header", std::string(7, '\0'), ""},
      {"fewer entries than counted", std::string(4, '\0') + Be32(2) + Be32(40), ""},
      {"an offset inside the moov", std::string(4, '\0') + Be32(1) + Be32(1100), ""},
  };
  for (const auto& c : cases) {
    auto t = MoveChunks("stco", c.payload, map);
    if (c.want.empty()) {
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.error().text(), kBrokenBoxes) << c.name;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.name;
    EXPECT_EQ(t->type, "stco") << c.name;
    EXPECT_EQ(t->payload, c.want) << c.name;
  }
}

TEST(Rebuild, HeadersAndLeftovers) {
  // A shift of 0 leaves offsets alone, so any difference below comes from how the boxes themselves
  // are written.
  OffsetMap map{0, 1000, 2000, 0};
  // A 64-bit header becomes a 32-bit one; fewer than 8 bytes after the last child go.
  std::string inner = BoxOf("stbl", BoxOf("stsz", "abcd")) + "xyz";
  // A 32-bit size of 1 says that the real size follows the type in 64 bits, which makes the header
  // 16 bytes long and not 8.
  std::string big = Be32(1) + "moov" + Be64(16 + inner.size()) + inner;
  auto r = Rebuild(big, map);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, BoxOf("moov", BoxOf("stbl", BoxOf("stsz", "abcd"))));
  // Other boxes are kept byte for byte, 64-bit header and all.
  std::string udta = Be32(1) + "udta" + Be64(20) + "abcd";
  EXPECT_EQ(*Rebuild(udta, map), udta);
  // Leftover bytes are dropped inside a box but refused here: the input has to be exactly one box,
  // with nothing behind it. The four bytes of the next case are less than any header.
  EXPECT_EQ(Rebuild(BoxOf("moov", "") + "x", map).error().text(), kBrokenBoxes);
  EXPECT_EQ(Rebuild("moov", map).error().text(), kBrokenBoxes);
  // A nest far deeper than any real file is broken, not a stack overflow.
  std::string nest = BoxOf("stco", std::string(4, '\0') + Be32(0));
  for (int i = 0; i < 100; ++i) nest = BoxOf("trak", nest);
  EXPECT_EQ(Rebuild(nest, map).error().text(), kBrokenBoxes);
}

// A reader that fails after the first megabyte.
class FailingReader final : public Reader {
 public:
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t at) override {
    // The first reads succeed, so the destination exists and holds data when the error comes. A
    // reader that failed at once might never show whether it is removed.
    if (at >= (1u << 20)) return Error("read: Input/output error");
    std::fill_n(buf, n, 'm');
    return n;
  }
};

TEST(WriteIndexFirst, RemovesTheDestinationOnAnyError) {
  orvy::testing::TempDir dir;
  std::string dst = (dir.path() / "out.mp4").string();
  FailingReader r;
  // The box begins at 3 MiB, its content 8 bytes later, and it ends 100 bytes on, at the end of
  // the file. The media to copy runs from 32 up to there and so crosses the point where the reader
  // fails.
  Box moov{"moov", 3u << 20, (3u << 20) + 8, (3u << 20) + 100};
  auto s = WriteIndexFirst(r, dst, (3u << 20) + 100, 32, moov, BoxOf("moov", ""));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "read: Input/output error");
  EXPECT_FALSE(fs::exists(dst));
  // The directory "no" does not exist, so the destination cannot even be created, and the system's
  // own reason has to reach the caller.
  auto missing = WriteIndexFirst(r, (dir.path() / "no" / "out.mp4").string(), 100, 32, Box{"moov", 40, 48, 100}, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace orvy::videoconv
