/*
 * Reads and writes bit fields through a cursor that moves one bit at a time, and converts between
 * escaped and plain bytes. The reader expects bytes that went through Unescape, and the writer's
 * result needs AppendEscaped before it can stand in a NAL unit.
 */
#include "internal/h264/bits.h"

namespace orvy::h264 {

uint64_t BitReader::Bits(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (pos_ >= data_.size() * 8) {
      failed_ = true;
      return 0;
    }
    v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    ++pos_;
  }
  return v;
}

// Counts the zeros before the first 1, then reads that many bits more: 00101 has two zeros and the
// rest 01, which gives 3 + 1 = 4.
uint64_t BitReader::Ue() {
  int zeros = 0;
  for (;;) {
    uint64_t bit = Bits(1);
    if (failed_) return 0;
    if (bit == 1) break;
    if (++zeros > 32) {
      failed_ = true;
      return 0;
    }
  }
  uint64_t rest = Bits(zeros);
  if (failed_) return 0;
  return ((uint64_t{1} << zeros) - 1) + rest;
}

// Codes 1, 2, 3, 4 become 1, −1, 2, −2.
int64_t BitReader::Se() {
  uint64_t k = Ue();
  if (k & 1) return static_cast<int64_t>((k + 1) / 2);
  return -static_cast<int64_t>(k / 2);
}

void BitWriter::Bits(uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    byte_ = static_cast<uint8_t>(byte_ << 1 | ((value >> i) & 1));
    if (++count_ == 8) {
      out_.push_back(byte_);
      byte_ = 0;
      count_ = 0;
    }
  }
}

// For 4, b is 101 in binary and n is 2, so two zeros go ahead of its three bits.
void BitWriter::Ue(uint64_t value) {
  uint64_t b = value + 1;
  int n = 63 - __builtin_clzll(b);
  Bits(0, n);
  Bits(b, n + 1);
}

void BitWriter::Se(int64_t value) {
  // Through unsigned arithmetic: values come from 33-bit Exp-Golomb codes, far from overflow.
  if (value <= 0) {
    Ue(uint64_t{0} - 2 * static_cast<uint64_t>(value));
  } else {
    Ue(2 * static_cast<uint64_t>(value) - 1);
  }
}

void BitWriter::Copy(std::span<const uint8_t> data, size_t from, size_t to) {
  for (size_t p = from; p < to; ++p) Bits((data[p / 8] >> (7 - p % 8)) & 1, 1);
}

std::vector<uint8_t> BitWriter::Finish() {
  Bits(1, 1);
  if (count_ > 0) Bits(0, 8 - count_);
  return std::move(out_);
}

std::vector<uint8_t> Unescape(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(data.size());
  int zeros = 0;
  for (uint8_t b : data) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

void AppendEscaped(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (uint8_t b : data) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      // The inserted 03 ends the run, so 00 00 00 00 becomes 00 00 03 00 00.
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

}  // namespace orvy::h264
