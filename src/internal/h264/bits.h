// Bit-level reading and writing of H.264 RBSP data: fixed-width fields, most significant
// bit first, and Exp-Golomb codes. A read past the end never throws: it marks the reader
// failed and yields 0, so a parse checks once at the points where it matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvy::h264 {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  uint64_t Bits(int n);  // n ≤ 32
  uint64_t Ue();
  int64_t Se();

  bool failed() const { return failed_; }
  size_t position() const { return pos_; }  // in bits
  std::span<const uint8_t> data() const { return data_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class BitWriter {
 public:
  void Bits(uint64_t value, int n);  // n ≤ 64
  void Ue(uint64_t value);
  void Se(int64_t value);
  // Bits [from, to) of `data`, verbatim.
  void Copy(std::span<const uint8_t> data, size_t from, size_t to);
  // The RBSP trailing bits: a 1 and zeros up to the byte boundary; then the bytes.
  std::vector<uint8_t> Finish();

 private:
  std::vector<uint8_t> out_;
  uint8_t byte_ = 0;
  int count_ = 0;
};

// Reads a value and, when it has a writer, writes the same value: the part of an SPS
// that a rewrite carries over untouched is one pass for parsing and rewriting.
class BitCopier {
 public:
  BitCopier(BitReader& reader, BitWriter* writer) : r_(reader), w_(writer) {}

  uint64_t Bits(int n) {
    uint64_t v = r_.Bits(n);
    if (w_) w_->Bits(v, n);
    return v;
  }
  uint64_t Ue() {
    uint64_t v = r_.Ue();
    if (w_) w_->Ue(v);
    return v;
  }
  int64_t Se() {
    int64_t v = r_.Se();
    if (w_) w_->Se(v);
    return v;
  }

 private:
  BitReader& r_;
  BitWriter* w_;
};

// Emulation prevention: Unescape drops each 03 after two zero bytes; Escape inserts one
// before any byte 00..03 that follows two zero bytes.
std::vector<uint8_t> Unescape(std::span<const uint8_t> data);
void AppendEscaped(std::span<const uint8_t> data, std::vector<uint8_t>& out);

}  // namespace orvy::h264
