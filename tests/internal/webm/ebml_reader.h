// A minimal reader of the element tree, for tests that look inside written files. It knows
// only the master elements the writer uses and stops the test on anything malformed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace orvy::webm::testing {

// Parses a whole file into a tree: ReadFile gives the full range to ReadElements, which calls
// itself for the data of known master elements. Elements view the caller's bytes without copying
// them, so the buffer must outlive the tree. Malformed input records a test failure and returns
// the elements read so far at that level.
struct Element {
  uint32_t id = 0;
  uint64_t offset = 0;       // of the ID, from the start of the file
  uint64_t data_offset = 0;  // of the data
  std::span<const uint8_t> data;
  std::vector<Element> children;

  // Looks at direct children only and returns the first match, or null.
  const Element* Find(uint32_t child) const {
    for (const Element& e : children) {
      if (e.id == child) return &e;
    }
    return nullptr;
  }
  std::vector<const Element*> All(uint32_t child) const {
    std::vector<const Element*> out;
    for (const Element& e : children) {
      if (e.id == child) out.push_back(&e);
    }
    return out;
  }
  // Big-endian, so bytes 02 58 give 600; empty data gives 0.
  uint64_t Uint() const {
    uint64_t v = 0;
    for (uint8_t b : data) v = v << 8 | b;
    return v;
  }
};

inline std::vector<Element> ReadElements(std::span<const uint8_t> file, uint64_t begin,
                                         uint64_t end) {
  // An ID not listed here becomes a leaf, with its content left in data.
  static const std::set<uint32_t> kMasters = {0x1A45DFA3, 0x18538067, 0x114D9B74, 0x4DBB,
                                              0x1549A966, 0x1654AE6B, 0xAE,       0xE1,
                                              0x1F43B675, 0x1C53BB6B, 0xBB,       0xB7};
  std::vector<Element> out;
  uint64_t at = begin;
  while (at < end) {
    Element e;
    e.offset = at;
    // The leading zero bits give the length: 0x42 starts a two-byte ID. The marker bit stays in
    // the ID.
    int id_len = 1;
    while (id_len <= 4 && !(file[at] & (0x80 >> (id_len - 1)))) ++id_len;
    EXPECT_LE(id_len, 4);
    if (id_len > 4 || at + id_len > end) return out;
    for (int i = 0; i < id_len; ++i) e.id = e.id << 8 | file[at++];
    int size_len = 1;
    while (size_len <= 8 && !(file[at] & (0x100 >> size_len))) ++size_len;
    EXPECT_LE(size_len, 8);
    if (size_len > 8 || at + size_len > end) return out;
    // Unlike in the ID, the marker is cleared: 0x84 & 0x7F is 4.
    uint64_t size = file[at++] & (0xFF >> size_len);
    for (int i = 1; i < size_len; ++i) size = size << 8 | file[at++];
    EXPECT_LE(at + size, end) << "element " << std::hex << e.id << " overruns its parent";
    // EXPECT does not stop the function, and subspan past the end would be undefined.
    if (at + size > end) return out;
    e.data_offset = at;
    e.data = file.subspan(at, size);
    if (kMasters.count(e.id)) e.children = ReadElements(file, at, at + size);
    at += size;
    out.push_back(std::move(e));
  }
  return out;
}

inline std::vector<Element> ReadFile(std::span<const uint8_t> file) {
  return ReadElements(file, 0, file.size());
}

}  // namespace orvy::webm::testing
