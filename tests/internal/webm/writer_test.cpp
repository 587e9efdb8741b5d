/*
 * Runs Write on small hand-made packets and reads the file back as a tree of EBML elements. Into
 * catches the bytes and counts the calls, Parse checks the two top-level elements, and the tests
 * then look up elements by ID to check times, positions and cluster boundaries. The last two tests
 * cover failure: bad input must not reach the writer, and the writer's own error must come back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "ebml_reader.h"
#include "internal/webm/webm.h"

namespace orvy::webm {
namespace {

using testing::Element;
using ::testing::ElementsAre;

struct Written {
  std::vector<uint8_t> file;
  int calls = 0;
};

// The lambda holds a reference, so w must outlive the Writer. Each call replaces the bytes, and
// only the counter would show a second write.
Writer Into(Written& w) {
  return [&w](std::span<const uint8_t> bytes) {
    ++w.calls;
    w.file.assign(bytes.begin(), bytes.end());
    return Ok();
  };
}

// Reinterprets the bits rather than converting the number: 0x402A000000000000 is 13.0.
double Double(const Element& e) {
  uint64_t bits = e.Uint();
  return std::bit_cast<double>(bits);
}

// A block's data starts with the track number, then a signed big-endian time relative to its
// cluster: 0x13 0x74 is 4980 ms.
int16_t RelativeTime(const Element& block) {
  return static_cast<int16_t>(block.data[1] << 8 | block.data[2]);
}

struct Parsed {
  std::vector<Element> top;
  // Refers into top, so the tests keep the Parsed in a variable for as long as they use its
  // elements.
  const Element& segment() const { return top.at(1); }
};

Parsed Parse(const std::vector<uint8_t>& file) {
  Parsed p{testing::ReadFile(file)};
  EXPECT_EQ(p.top.size(), 2u);
  EXPECT_EQ(p.top.at(0).id, 0x1A45DFA3u);
  EXPECT_EQ(p.top.at(1).id, 0x18538067u);
  return p;
}

TEST(Write, OnePacketIsThirteenMsInOneCluster) {
  Written w;
  // 0x48 is configuration 9 with a single frame: 20 ms, or 960 samples. Less the pre-skip, 648 /
  // 48 = 13.5, cut to 13 ms.
  const std::vector<Packet> packets = {{0x48, 0xAA, 0xBB}};
  ASSERT_TRUE(Write(Into(w), 1, 312, 48000, packets).ok());
  EXPECT_EQ(w.calls, 1);
  Parsed p = Parse(w.file);
  const Element& seg = p.segment();
  // The Segment's stated size must reach exactly to the end of the file.
  EXPECT_EQ(seg.data_offset + seg.data.size(), w.file.size());
  std::vector<uint32_t> ids;
  for (const Element& e : seg.children) ids.push_back(e.id);
  EXPECT_THAT(ids, ElementsAre(0x114D9B74u, 0x1549A966u, 0x1654AE6Bu, 0x1F43B675u, 0x1C53BB6Bu));

  EXPECT_EQ(Double(*seg.Find(0x1549A966)->Find(0x4489)), 13.0);
  const Element& track = *seg.Find(0x1654AE6B)->Find(0xAE);
  EXPECT_EQ(track.Find(0x56AA)->Uint(), 6500000u);
  EXPECT_EQ(track.Find(0x56BB)->Uint(), 80000000u);
  const Element& cluster = *seg.Find(0x1F43B675);
  EXPECT_EQ(cluster.Find(0xE7)->Uint(), 0u);
  auto blocks = cluster.All(0xA3);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_THAT(std::vector<uint8_t>(blocks[0]->data.begin(), blocks[0]->data.end()),
              ElementsAre(0x81, 0x00, 0x00, 0x80, 0x48, 0xAA, 0xBB));
}

TEST(Write, PositionsPointAtTheirElements) {
  Written w;
  // 600 × 20 ms = 12 s, so clusters start at 0, 5 and 10 s.
  const std::vector<Packet> packets(600, Packet{0x48, 0x01});  // three clusters
  ASSERT_TRUE(Write(Into(w), 2, 312, 48000, packets).ok());
  Parsed parsed = Parse(w.file);
  const Element& seg = parsed.segment();
  // Gives the ID of the element that starts at a Segment-relative position, or 0 if none starts
  // exactly there.
  auto at = [&](uint64_t relative) {
    for (const Element& e : seg.children) {
      if (e.offset == seg.data_offset + relative) return e.id;
    }
    return 0u;
  };
  const Element& head = *seg.Find(0x114D9B74);
  std::vector<uint32_t> targets;
  for (const Element* seek : head.All(0x4DBB)) {
    uint32_t id = static_cast<uint32_t>(seek->Find(0x53AB)->Uint());
    EXPECT_EQ(seek->Find(0x53AC)->data.size(), 8u);
    EXPECT_EQ(at(seek->Find(0x53AC)->Uint()), id);
    targets.push_back(id);
  }
  EXPECT_THAT(targets, ElementsAre(0x1549A966u, 0x1654AE6Bu, 0x1C53BB6Bu));
  auto points = seg.Find(0x1C53BB6B)->All(0xBB);
  auto clusters = seg.All(0x1F43B675);
  ASSERT_EQ(points.size(), 3u);
  ASSERT_EQ(clusters.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Element& pos = *points[i]->Find(0xB7);
    EXPECT_EQ(pos.Find(0xF7)->Uint(), 1u);
    EXPECT_EQ(pos.Find(0xF1)->Uint() + seg.data_offset, clusters[i]->offset);
    // A cue's time must equal the time of the cluster it points at.
    EXPECT_EQ(points[i]->Find(0xB3)->Uint(), clusters[i]->Find(0xE7)->Uint());
  }
}

TEST(Write, AClusterEndsAtFiveSeconds) {
  Written w;
  // Packets 0 to 249 start at 0 to 4980 ms; the one at index 250 starts at 5000 and opens the
  // second cluster, where its relative time is 0 again.
  const std::vector<Packet> packets(251, Packet{0x48, 0x01});
  ASSERT_TRUE(Write(Into(w), 1, 312, 48000, packets).ok());
  Parsed parsed = Parse(w.file);
  auto clusters = parsed.segment().All(0x1F43B675);
  ASSERT_EQ(clusters.size(), 2u);
  auto first = clusters[0]->All(0xA3);
  ASSERT_EQ(first.size(), 250u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(RelativeTime(*first[i]), int(20 * i));
  EXPECT_EQ(clusters[1]->Find(0xE7)->Uint(), 5000u);
  auto second = clusters[1]->All(0xA3);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(RelativeTime(*second[0]), 0);
}

TEST(Write, LongPacketsStartAClusterAtTheFirstPacketPastFiveSeconds) {
  // 60 ms packets: 4980 ms is still in the first cluster, 5040 ms starts the next.
  Written w;
  // 0x18 is configuration 3. Packet 83 starts at 83 × 60 = 4980 ms and packet 84 at 5040.
  const std::vector<Packet> packets(90, Packet{0x18, 0x01});  // SILK, 60 ms
  ASSERT_TRUE(Write(Into(w), 1, 0, 48000, packets).ok());
  Parsed parsed = Parse(w.file);
  auto clusters = parsed.segment().All(0x1F43B675);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[1]->Find(0xE7)->Uint(), 5040u);
  EXPECT_EQ(RelativeTime(*clusters[0]->All(0xA3).back()), 4980);
}

TEST(Write, BadInputWritesNothing) {
  struct Case {
    int channels;
    std::vector<Packet> packets;
  };
  const Case cases[] = {
      {0, {{0x48}}},
      {3, {{0x48}}},
      {1, {}},
      {1, {{0x48}, {}}},
      {2, {{0x48}, {0x4B}}},
      {1, {{0x4B, 0x00}}},
      {1, {{0x48}, {0x1B, 0x03}}},  // 180 ms
  };
  // Several cases begin with a good packet, so zero calls shows that the whole list is checked
  // before anything is written.
  for (const Case& c : cases) {
    Written w;
    Status s = Write(Into(w), c.channels, 312, 48000, c.packets);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "not an Opus packet");
    EXPECT_EQ(w.calls, 0);
  }
}

TEST(Write, TheWritersErrorComesBackUnchanged) {
  int calls = 0;
  Writer failing = [&](std::span<const uint8_t>) {
    ++calls;
    // Both text and kind must survive, so that a caller can still tell a cancellation from other
    // errors.
    return Status(Error("disk full", ErrorKind::canceled));
  };
  const std::vector<Packet> packets = {{0x48}};
  Status s = Write(failing, 1, 312, 48000, packets);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "disk full");
  EXPECT_TRUE(s.error().is(ErrorKind::canceled));
  // One call: a failed write is not tried again.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvy::webm
