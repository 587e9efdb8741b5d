// Big-endian reads and writes for the wire formats of the media stack. Readers check
// bounds before every load, so a parser can never step past what the network gave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace orvy::rtc {

inline uint16_t LoadU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t LoadU24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void StoreU24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A cursor over received bytes. Every read reports whether the bytes were there; after
// a failed read the reader stays failed, so a parser may check once at the end of a block.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }

  bool U8(uint8_t& v) { return Take(1, [&](const uint8_t* p) { v = p[0]; }); }
  bool U16(uint16_t& v) { return Take(2, [&](const uint8_t* p) { v = LoadU16(p); }); }
  bool U24(uint32_t& v) { return Take(3, [&](const uint8_t* p) { v = LoadU24(p); }); }
  bool U32(uint32_t& v) { return Take(4, [&](const uint8_t* p) { v = LoadU32(p); }); }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    return Take(n, [&](const uint8_t* p) { out = {p, n}; });
  }
  bool Skip(size_t n) { return Take(n, [](const uint8_t*) {}); }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

 private:
  template <class F>
  bool Take(size_t n, F&& load) {
    if (!ok_ || remaining() < n) {
      ok_ = false;
      return false;
    }
    load(data_.data() + pos_);
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends big-endian fields to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Grow(2, [&](uint8_t* p) { StoreU16(p, v); }); }
  void U24(uint32_t v) { Grow(3, [&](uint8_t* p) { StoreU24(p, v); }); }
  void U32(uint32_t v) { Grow(4, [&](uint8_t* p) { StoreU32(p, v); }); }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { out_.resize(out_.size() + n, 0); }
  size_t size() const { return out_.size(); }
  uint8_t* at(size_t offset) { return out_.data() + offset; }

 private:
  template <class F>
  void Grow(size_t n, F&& store) {
    size_t at = out_.size();
    out_.resize(at + n);
    store(out_.data() + at);
  }
  std::vector<uint8_t>& out_;
};

}  // namespace orvy::rtc
