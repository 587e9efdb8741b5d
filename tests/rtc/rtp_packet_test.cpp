/*
 * Checks parsing, editing and marshalling of RTP packets, mainly the header extension block, which
 * can take the one-byte form, the two-byte form or a foreign profile kept as raw bytes.
 * Hand-written packets are parsed and their fields compared, and headers built through
 * SetExtension are marshalled and parsed back for equality. Malformed packets must be refused
 * wherever a count or length reaches past the data. The last test covers the ordering of sequence
 * numbers across the 16-bit wrap.
 */
#include "rtc/rtp_packet.h"

#include <gtest/gtest.h>

namespace orvy::rtc {
namespace {

// CSRC, a one-byte extension block with two elements and inner padding, payload, and
// three bytes of padding.
const std::vector<uint8_t> kOneByte = {
    0xB1, 0xE0, 0x12, 0x34,  // V=2 P=1 X=1 CC=1, M=1 PT=96, seq 0x1234
    0x00, 0x01, 0xE2, 0x40,  // timestamp 123456
    0xDE, 0xAD, 0xBE, 0xEF,  // SSRC
    0x00, 0x00, 0x00, 0x07,  // CSRC
    0xBE, 0xDE, 0x00, 0x02,  // one-byte profile, 2 words
    0x31, 0x0A, 0x0B, 0x00,  // id 3, 2 bytes; padding byte
    0x50, 0xAA, 0x00, 0x00,  // id 5, 1 byte; padding
    0x01, 0x02, 0x03,        // payload
    0x00, 0x00, 0x03,        // padding
};

TEST(RtpPacket, ParsesEveryHeaderField) {
  auto p = RtpPacket::Parse(kOneByte);
  ASSERT_TRUE(p.ok()) << p.error().text();
  const RtpHeader& h = p->header;
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payload_type, 96);
  EXPECT_EQ(h.sequence_number, 0x1234);
  EXPECT_EQ(h.timestamp, 123456u);
  EXPECT_EQ(h.ssrc, 0xDEADBEEFu);
  EXPECT_EQ(h.csrcs, std::vector<uint32_t>{7});
  EXPECT_EQ(h.extension_profile, kOneByteExtensionProfile);
  ASSERT_NE(h.GetExtension(3), nullptr);
  EXPECT_EQ(*h.GetExtension(3), (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(*h.GetExtension(5), (std::vector<uint8_t>{0xAA}));
  EXPECT_EQ(h.GetExtension(4), nullptr);
  // The count includes the final byte that holds it, so the payload ends three bytes before the
  // packet does.
  EXPECT_EQ(h.padding_size, 3);
  EXPECT_EQ(p->payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(RtpPacket, MarshalRoundTripsAndPacksExtensions) {
  auto p = RtpPacket::Parse(kOneByte);
  ASSERT_TRUE(p.ok());
  auto bytes = p->Marshal();
  ASSERT_TRUE(bytes.ok());
  // Elements are written back to back (3 + 2 bytes), still two words with the padding.
  EXPECT_EQ(bytes->size(), kOneByte.size());
  // The bytes differ although the sizes match: the source has a padding byte between its two
  // elements, and Marshal moves all of the block's padding to the end. Equality is therefore
  // checked on the parsed packets below.
  EXPECT_NE(*bytes, kOneByte);
  EXPECT_EQ(p->MarshalSize(), bytes->size());
  auto again = RtpPacket::Parse(*bytes);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *p);
}

TEST(RtpPacket, SetExtensionChoosesTheForm) {
  struct Case {
    const char* name;
    uint8_t id;
    size_t size;
    uint16_t profile;
  };
  // The one-byte form holds ids 1 to 14 and stores length minus one in four bits, so it carries 1
  // to 16 bytes. Anything outside that, including an empty element, needs the two-byte form.
  std::vector<Case> cases = {
      {"transport-wide sequence", 3, 2, kOneByteExtensionProfile},
      {"sixteen bytes", 14, 16, kOneByteExtensionProfile},
      {"seventeen bytes", 4, 17, kTwoByteExtensionProfile},
      {"id above 14", 15, 2, kTwoByteExtensionProfile},
      {"empty payload", 2, 0, kTwoByteExtensionProfile},
  };
  for (const Case& c : cases) {
    RtpHeader h;
    h.ssrc = 1;
    // This first element starts a one-byte block, so the rows that need the two-byte form convert
    // a block already in use. The comparison at the end shows that the element survives.
    ASSERT_TRUE(h.SetExtension(1, std::vector<uint8_t>{9}).ok());
    ASSERT_TRUE(h.SetExtension(c.id, std::vector<uint8_t>(c.size, 0x5A)).ok()) << c.name;
    EXPECT_EQ(h.extension_profile, c.profile) << c.name;
    std::vector<uint8_t> buf(h.MarshalSize());
    // The buffer is exactly MarshalSize long. Parsing must consume all of it, which proves that
    // the computed and written sizes agree, padding to a whole word included.
    auto n = h.MarshalTo(buf);
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(*n % 4, 0u);
    size_t hs = 0;
    auto back = RtpHeader::Parse(buf, &hs);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    EXPECT_EQ(hs, buf.size());
    EXPECT_EQ(*back, h) << c.name;
  }
}

TEST(RtpPacket, ReplaceAndDeleteExtension) {
  RtpHeader h;
  ASSERT_TRUE(h.SetExtension(3, std::vector<uint8_t>{0, 1}).ok());
  ASSERT_TRUE(h.SetExtension(3, std::vector<uint8_t>{0, 2}).ok());
  EXPECT_EQ(h.extensions.size(), 1u);
  EXPECT_EQ(*h.GetExtension(3), (std::vector<uint8_t>{0, 2}));
  // A fixed header of 12, a block head of 4, and an element of 1 + 2 bytes padded to 4.
  EXPECT_EQ(h.MarshalSize(), 12u + 4 + 4);
  EXPECT_TRUE(h.DeleteExtension(3));
  EXPECT_FALSE(h.DeleteExtension(3));
  // Removing the last element also drops the block head, or four useless bytes would still be
  // sent.
  EXPECT_FALSE(h.extension);
  EXPECT_EQ(h.MarshalSize(), 12u);
  // Id 0 marks padding inside a block, so it can't name an element.
  EXPECT_FALSE(h.SetExtension(0, std::vector<uint8_t>{1}).ok());
}

TEST(RtpPacket, TwoByteAndForeignExtensionBlocks) {
  // Id 0x20 is empty and id 0x30 has three bytes. With one padding byte they fill the two words,
  // so 0xFF is payload.
  std::vector<uint8_t> two = {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                              0x10, 0x00, 0x00, 0x02,  // two-byte profile
                              0x20, 0x00, 0x30, 0x03, 0x61, 0x62, 0x63, 0x00, 0xFF};
  auto p = RtpPacket::Parse(two);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->header.GetExtension(0x20)->size(), 0u);
  EXPECT_EQ(*p->header.GetExtension(0x30), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(p->payload, std::vector<uint8_t>{0xFF});

  std::vector<uint8_t> foreign = {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                                  0xAB, 0xCD, 0x00, 0x01, 1, 2, 3, 4, 0xFF};
  auto f = RtpPacket::Parse(foreign);
  ASSERT_TRUE(f.ok());
  // A block with an unknown profile has no elements to split, so it is kept whole under id 0 and
  // written back byte for byte. Adding an element would corrupt it, hence the refusal.
  EXPECT_EQ(*f->header.GetExtension(0), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(*f->Marshal(), foreign);
  EXPECT_FALSE(f->header.SetExtension(1, std::vector<uint8_t>{1}).ok());
}

TEST(RtpPacket, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> base = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  // Appends a tail to a valid 12-byte header and replaces the first byte, whose bits announce what
  // follows: 0x82 two CSRCs, 0x90 an extension, 0xA0 padding.
  auto with = [&](std::vector<uint8_t> tail, uint8_t first) {
    std::vector<uint8_t> v = base;
    v[0] = first;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // In "element past block", 0x13 means id 1 with 4 bytes, but only 3 remain. In the id 0 row the
  // length bits are set, and only an all-zero byte counts as padding.
  std::vector<Case> cases = {
      {"empty", {}},
      {"short", {0x80, 0x60, 0, 1}},
      {"version 1", with({}, 0x40)},
      {"csrc list cut", with({0, 0, 0, 1}, 0x82)},
      {"extension head cut", with({0xBE, 0xDE}, 0x90)},
      {"extension block cut", with({0xBE, 0xDE, 0, 2, 0x10, 0, 0, 0}, 0x90)},
      {"element past block", with({0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}, 0x90)},
      {"two-byte element past block", with({0x10, 0x00, 0, 1, 0x01, 0x05, 1, 2}, 0x90)},
      {"id 0 with a length", with({0xBE, 0xDE, 0, 1, 0x01, 1, 0, 0}, 0x90)},
      {"zero padding count", with({1, 0}, 0xA0)},
      {"padding past payload", with({1, 9}, 0xA0)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(RtpPacket::Parse(c.bytes).ok()) << c.name;
  }
}

TEST(RtpPacket, ReservedIdFifteenEndsTheBlock) {
  // 0x10 0x07 is id 1 with one byte. 0xF0 is id 15, which stops the reading without an error, so
  // 0x22 is ignored.
  std::vector<uint8_t> v = {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                            0xBE, 0xDE, 0, 1, 0x10, 0x07, 0xF0, 0x22};
  auto p = RtpPacket::Parse(v);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->header.extensions.size(), 1u);
  EXPECT_EQ(*p->header.GetExtension(1), std::vector<uint8_t>{7});
}

TEST(RtpPacket, SequenceOrderWraps) {
  // The first argument is newer when it lies 1 to 32767 steps ahead modulo 65536: 0 - 65535 gives
  // 1, while 65535 - 0 gives 65535. Equal numbers are not newer.
  EXPECT_TRUE(SequenceNewer(1, 0));
  EXPECT_TRUE(SequenceNewer(0, 65535));
  EXPECT_FALSE(SequenceNewer(65535, 0));
  EXPECT_FALSE(SequenceNewer(5, 5));
  EXPECT_TRUE(SequenceNewer(32767, 0));
  EXPECT_FALSE(SequenceNewer(32768, 0));
}

}  // namespace
}  // namespace orvy::rtc
