/*
 * Checks the sealed frame layout: the body, with its clear ranges left in place, then a 12-byte
 * tag, the header, a length byte and the two-byte marker. BuildSealed writes it, ParseSealed finds
 * the parts and checks the numbers, and OpenSealed verifies the tag and decrypts. Fixed vectors
 * pin the exact bytes, and hand-built frames test the parser alone. The last tests show that a
 * changed byte stops a frame from opening, and in what order the clear bytes are authenticated.
 */
#include "media/sealing/sealed_frame.h"

#include <gtest/gtest.h>

#include "media/sealing/leb128.h"
#include "test_bytes.h"

namespace orvy::media {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;

FrameCipher CipherOf(const Bytes& base, uint32_t generation) {
  auto key = DeriveFrameKey(base, generation);
  EXPECT_TRUE(key.ok());
  return FrameCipher(*key);
}

// Sealed by an independent implementation of the layout (frame_vectors.py).
TEST(SealedFrame, MatchesIndependentVectors) {
  struct Case {
    const char* name;
    Bytes base;
    SealedHeader head;
    Bytes frame;
    Bytes sealed;
  };
  // The header is counter, epoch, sender, range count and then an offset and length per range, all
  // LEB128. In the second vector 200, 300 and 70000 take 2 + 2 + 3 bytes and the ranges 5, so the
  // length byte is 12 + 15 = 27 (0x1b).
  const Case cases[] = {
      {"opus frame, counter 1, epoch 5, leaf 3", Hex("000102030405060708090a0b0c0d0e0f"),
       {1, 5, 3, {}}, Hex("fcfffe0102030405"),
       Hex("7259f3620cc8164d59d86c43e155bba082970d7f0105030013f07a")},
      {"clear ranges, counter 200, big epoch and sender", Bytes(16, 0x42),
       {200, 300, 70000, {{0, 7}, {12, 5}}}, Hex("0000000165888011223344550000000141"),
       Hex("00000001658880" "2af6e3207f" "0000000141" "01f0e3373529c9c7bc45325f"
           "c801ac02f0a2040200070c05" "1b" "f07a")},
      {"second generation of frame keys", Hex("000102030405060708090a0b0c0d0e0f"),
       {0x01000005, 5, 3, {}}, Hex("fcfffe0102030405"),
       Hex("a0ed5dfc6f7bd3e410a96dd356e7af9c063e3ae08580800805030016f07a")},
  };
  for (const Case& c : cases) {
    // The bits above the low 24 of the counter choose the key generation: 0x01000005 uses
    // generation 1.
    FrameCipher cipher = CipherOf(c.base, c.head.counter >> 24);
    auto sealed = BuildSealed(cipher, c.head, c.frame);
    ASSERT_TRUE(sealed.ok()) << c.name;
    EXPECT_EQ(*sealed, c.sealed) << c.name;

    auto parsed = ParseSealed(c.sealed);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().text();
    EXPECT_EQ(parsed->head.counter, c.head.counter);
    EXPECT_EQ(parsed->head.epoch, c.head.epoch);
    EXPECT_EQ(parsed->head.sender, c.head.sender);
    EXPECT_EQ(parsed->head.ranges, c.head.ranges);
    auto opened = OpenSealed(cipher, *parsed);
    ASSERT_TRUE(opened.ok()) << c.name;
    EXPECT_EQ(*opened, c.frame) << c.name;
  }
}

TEST(SealedFrame, OpusLayout) {
  Bytes base(16, 7);
  Bytes frame(60, 0x5A);
  auto sealed = BuildSealed(CipherOf(base, 0), {1, 5, 3, {}}, frame);
  ASSERT_TRUE(sealed.ok());
  // 12 is the tag, 4 the header of one-byte numbers, and 3 the length byte and marker. The length
  // byte counts all of these: 19, or 0x13.
  ASSERT_EQ(sealed->size(), frame.size() + 12 + 4 + 3);
  Bytes tail(sealed->end() - 7, sealed->end());
  EXPECT_EQ(tail, Hex("01050300" "13" "f07a"));
  EXPECT_TRUE(Sealed(*sealed));
}

TEST(SealedFrame, EmptyFrameIsATrailerOnly) {
  Bytes base(16, 7);
  FrameCipher cipher = CipherOf(base, 0);
  auto sealed = BuildSealed(cipher, {1, 5, 3, {}}, {});
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 19u);
  auto parsed = ParseSealed(*sealed);
  ASSERT_TRUE(parsed.ok());
  auto opened = OpenSealed(cipher, *parsed);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(SealedFrame, HeaderLongerThan240IsNotBuilt) {
  // The length byte holds the header size plus 15, so 255 leaves at most 240 for the header. With
  // offsets and lengths of one byte each, 119 ranges make 4 + 238 = 242, and 118 make exactly 240.
  SealedHeader head{1, 0, 0, {}};
  Bytes frame(400, 0);
  for (size_t i = 0; i < 119; ++i) head.ranges.push_back({i, 1});
  ASSERT_GT(EncodeHeader(head).size(), kMaxSealHeader);
  EXPECT_FALSE(BuildSealed(CipherOf(Bytes(16, 1), 0), head, frame).ok());
  head.ranges.resize(118);
  ASSERT_EQ(EncodeHeader(head).size(), 4u + 2 * 118);
  auto sealed = BuildSealed(CipherOf(Bytes(16, 1), 0), head, frame);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ((*sealed)[sealed->size() - 3], 255);
  EXPECT_TRUE(ParseSealed(*sealed).ok());
}

// A frame around a header: body of body_len bytes, a zero tag, the header, its length
// byte and the marker.
Bytes Framed(size_t body_len, const Bytes& header) {
  // The zero tag does no harm because parsing does not verify it. The header must stay within 240
  // bytes, or the cast would cut the length byte short.
  return Cat({Bytes(body_len, 0xAB), Bytes(12, 0), header,
              {static_cast<uint8_t>(header.size() + 15), 0xF0, 0x7A}});
}

Bytes Uleb(std::initializer_list<uint64_t> values) {
  Bytes out;
  for (uint64_t v : values) PutUleb(out, v);
  return out;
}

TEST(SealedFrame, EachMalformedFrameHasItsError) {
  const Bytes ten_byte_max = Uleb({UINT64_MAX});
  struct Case {
    const char* name;
    Bytes frame;
    std::string_view error;
  };
  // The smallest trailer is 19 bytes, so a length byte of 18 fails at once. A count that cannot
  // fit, or bytes left over, is a trailer error: after a count of 2, three bytes hold at most one
  // pair. A readable count with bad offsets or lengths is a range error. In the wrapping case 2 +
  // UINT64_MAX comes to 1 in 64 bits, so a plain comparison of the sum with the body size would
  // accept it.
  const Case cases[] = {
      {"two bytes", {0xF0, 0x7A}, kNotSealed},
      {"no marker", {1, 2, 3, 0x7A, 0xF0}, kNotSealed},
      {"empty", {}, kNotSealed},
      {"length byte 18", {18, 0xF0, 0x7A}, kBadTrailer},
      {"length byte beyond the frame", {0, 0, 40, 0xF0, 0x7A}, kBadTrailer},
      {"number runs out of the header", Framed(3, Hex("0101018f")), kBadTrailer},
      {"eleven-byte number", Framed(0, Cat({Hex("80808080808080808080"), Hex("00"), Uleb({1, 1, 0})})),
       kBadTrailer},
      {"counter above 32 bits", Framed(0, Uleb({0x100000000, 1, 1, 0})), kBadTrailer},
      {"sender above 32 bits", Framed(0, Uleb({1, 1, 0x100000000, 0})), kBadTrailer},
      {"range count above half the rest", Framed(9, Cat({Uleb({1, 1, 1, 2}), Uleb({0, 1, 3})})), kBadTrailer},
      {"bytes left after the ranges", Framed(9, Cat({Uleb({1, 1, 1, 1}), Uleb({0, 1, 7})})), kBadTrailer},
      {"range count huge", Framed(9, Cat({Uleb({1, 1, 1}), ten_byte_max, Uleb({0, 1})})), kBadTrailer},
      {"offset beyond the body", Framed(9, Cat({Uleb({1, 1, 1, 1}), Uleb({10, 0})})), kBadRanges},
      {"length past the body", Framed(9, Cat({Uleb({1, 1, 1, 1}), Uleb({5, 5})})), kBadRanges},
      {"length that wraps around", Framed(9, Cat({Uleb({1, 1, 1, 1}), Uleb({2}), ten_byte_max})), kBadRanges},
      {"ranges overlap", Framed(9, Cat({Uleb({1, 1, 1, 2}), Uleb({0, 4, 3, 1})})), kBadRanges},
      {"range number unreadable", Framed(9, Cat({Uleb({1, 1, 1, 1}), Hex("0180")})), kBadRanges},
  };
  for (const Case& c : cases) {
    auto parsed = ParseSealed(c.frame);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().text(), c.error) << c.name;
  }
}

TEST(SealedFrame, BoundaryFramesParse) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  // These sit just inside the limits: a range may end at the last body byte (4 + 5 = 9), start
  // where the previous one ended, or be empty at offset 9, the body's end.
  const Case cases[] = {
      {"largest numbers", Framed(0, Uleb({0xFFFFFFFF, UINT64_MAX, 0xFFFFFFFF, 0}))},
      {"range up to the end of the body", Framed(9, Cat({Uleb({1, 1, 1, 1}), Uleb({4, 5})}))},
      {"adjoining and empty ranges", Framed(9, Cat({Uleb({1, 1, 1, 3}), Uleb({0, 2, 2, 3, 9, 0})}))},
      {"nothing but a trailer", Framed(0, Uleb({1, 1, 1, 0}))},
  };
  for (const Case& c : cases) {
    auto parsed = ParseSealed(c.frame);
    EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().text();
  }
}

TEST(SealedFrame, AnyChangedByteFailsToOpen) {
  Bytes base(16, 9);
  FrameCipher cipher = CipherOf(base, 0);
  Bytes frame = Hex("00000001658880112233445566");
  auto sealed = BuildSealed(cipher, {9, 2, 4, {{0, 7}}}, frame);
  ASSERT_TRUE(sealed.ok());
  for (size_t i = 0; i < sealed->size(); ++i) {
    Bytes changed = *sealed;
    // One flipped bit per round reaches every part in turn: clear bytes, ciphertext, tag, header,
    // length byte and marker.
    changed[i] ^= 0x20;
    // Parsing can succeed on a changed frame, for example when the counter turns from 9 into 41,
    // so the tag check has to refuse it.
    auto parsed = ParseSealed(changed);
    if (!parsed.ok()) continue;  // the trailer itself broke
    // A changed header may name another key; with the same key the tag must fail.
    auto opened = OpenSealed(cipher, *parsed);
    EXPECT_FALSE(opened.ok()) << "byte " << i;
  }
}

// The additional data is the header and then every clear range in order, however many
// clear bytes there are: opened here piece by piece, as the layout defines it.
TEST(SealedFrame, ClearBytesAreAuthenticatedInOrder) {
  FrameCipher cipher = CipherOf(Bytes(16, 5), 0);
  for (size_t clear : {20, 300}) {  // 40 clear bytes in all, and 600
    Bytes frame(2 * clear + 50);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    // For clear = 20 the frame is 90 bytes, with ranges 0 to 20 and 45 to 65 and encrypted runs of
    // 25 bytes after each.
    SealedHeader head{3, 1, 2, {{0, clear}, {clear + 25, clear}}};
    auto sealed = BuildSealed(cipher, head, frame);
    ASSERT_TRUE(sealed.ok()) << clear;
    auto parsed = ParseSealed(*sealed);
    ASSERT_TRUE(parsed.ok()) << clear;

    // The encrypted runs are joined because they are one continuous ciphertext: the cipher stream
    // does not restart or skip at a clear range.
    Bytes gaps = Cat({Bytes(parsed->body.begin() + clear, parsed->body.begin() + clear + 25),
                      Bytes(parsed->body.end() - 25, parsed->body.end())});
    // The nonce is made from the header's counter, 3. The calls must keep this order: header, both
    // clear ranges, ciphertext, and the tag last.
    auto op = cipher.BeginOpen(FrameNonce(3));
    ASSERT_TRUE(op.ok());
    ASSERT_TRUE(op->Aad(parsed->header).ok());
    // The clear bytes come from the original frame, so a matching tag also shows that sealing left
    // them unchanged.
    ASSERT_TRUE(op->Aad(std::span(frame).first(clear)).ok());
    ASSERT_TRUE(op->Aad(std::span(frame).subspan(clear + 25, clear)).ok());
    // Crypt works in place, so gaps holds the plaintext afterwards.
    ASSERT_TRUE(op->Crypt(gaps).ok());
    EXPECT_TRUE(op->FinishOpen(parsed->tag).ok()) << clear;
    EXPECT_EQ(gaps, Cat({Bytes(frame.begin() + clear, frame.begin() + clear + 25),
                         Bytes(frame.end() - 25, frame.end())}))
        << clear;
  }
}

}  // namespace
}  // namespace orvy::media
